"""The real-time clock and the system clock on the simulated board: the start-up
policy, the once-a-minute upkeep and the "-setrtc" run."""

import datetime
import re

import pytest

from conftest import start_dnsmasq

EPOCH = datetime.datetime(1970, 1, 1, 0, 0, 5)  # a system clock nobody set
LOCAL = datetime.timedelta(hours=8)
RTC_READING = re.compile(r"\[RTC DT\] \033\[0m(\d\d)/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\r\n")
CLOCK_TOLERANCE = datetime.timedelta(seconds=5)  # boots on a busy machine


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def readings(console):
    """Every RTC reading the gateway printed, as local datetimes."""
    return [datetime.datetime(2000 + int(m[0]), *map(int, m[1:])) for m in
            RTC_READING.findall(console)]


def board_utc(b):
    return b.board_clock().replace(tzinfo=None)


def boot_with_rtc(board_factory, rtc, mode=2, args=(), **kw):
    """A board whose RTC is set just before power-on, so little time passes."""
    b = board_factory(mode=mode, boot=False, **kw)
    b.devices.set_rtc(rtc)
    b.boot(args)
    return b


@pytest.mark.parametrize("rtc, utc", [
    (datetime.datetime(2018, 8, 9, 18, 33, 1), datetime.datetime(2018, 8, 9, 10, 33, 1)),
    (datetime.datetime(2018, 1, 1, 3, 0, 0), datetime.datetime(2017, 12, 31, 19, 0, 0)),
    # past the 32-bit time_t limit, and near the chip's last year
    (datetime.datetime(2038, 1, 19, 11, 14, 8), datetime.datetime(2038, 1, 19, 3, 14, 8)),
    (datetime.datetime(2099, 6, 1, 12, 0, 0), datetime.datetime(2099, 6, 1, 4, 0, 0)),
], ids=["same-day", "across-the-year", "past-2038", "rtc-in-2099"])
def test_unset_system_clock_is_set_from_the_rtc(board_factory, rtc, utc):
    b = boot_with_rtc(board_factory, rtc, clock=EPOCH)
    assert b.wait_exit(15) == 0
    console = b.console_text()
    read = readings(console)[0]
    assert datetime.timedelta(0) <= read - rtc < CLOCK_TOLERANCE
    command = (read - LOCAL).strftime("date -s %Y.%m.%d-%H:%M:%S")
    assert "\033[33m[RTC set to System] %s\n" % command in console
    assert command.startswith(utc.strftime("date -s %Y.%m.%d-%H:%M"))
    assert abs(board_utc(b) - (read - LOCAL)) < CLOCK_TOLERANCE


@pytest.mark.parametrize("rtc", [
    datetime.datetime(2000, 1, 1, 0, 0, 0),   # a reset chip: before 08:00 UTC+8
], ids=["reset-rtc"])
def test_rtc_without_a_usable_time_leaves_the_system_clock(board_factory, rtc):
    b = boot_with_rtc(board_factory, rtc, clock=EPOCH)
    assert b.wait_exit(15) == 0
    console = b.console_text()
    assert "date -s" not in console
    assert "RTC holds no time, system clock kept" in console
    assert board_utc(b).year == 1970


def test_unreadable_rtc_sets_nothing(board_factory):
    b = board_factory(mode=2, clock=EPOCH, rtc_fault="xfer")
    assert b.wait_exit(15) == 0
    console = b.console_text()
    assert "\033[31mrtc_s35390a_read_cmd failed(2)\n" in console
    assert "[RTC DT]" not in console and "date -s" not in console
    assert "RTC Change to 24H" not in console
    assert board_utc(b).year == 1970


def test_valid_system_clock_ahead_is_written_into_the_rtc(board_factory):
    b = boot_with_rtc(board_factory, datetime.datetime(2018, 8, 9, 18, 33, 1), clock=None)
    assert b.wait_exit(15) == 0
    console = b.console_text()
    threshold = ((18 * 372 + 5 * 31 + 27) << 17) | (11 * 3600 + 30 * 60)
    m = re.search(r"\[NTP set to RTC\] CurDT =([0-9A-F]{8}) : SysDT =([0-9A-F]{8})\n", console)
    assert m and int(m[1], 16) == threshold and int(m[2], 16) > threshold
    assert "date -s" not in console
    assert abs(b.rtc_now() - (utc_now() + LOCAL)) < CLOCK_TOLERANCE


def test_twelve_hour_rtc_is_switched_to_24_hours_once(board_factory):
    b = boot_with_rtc(board_factory, datetime.datetime(2018, 8, 9, 18, 33, 1), clock=EPOCH,
                      rtc_status=0x00)
    assert b.wait_exit(15) == 0
    first = b.console_text()
    assert "RTC Change to 24H\n" in first
    # The hour is read after the switch, so the afternoon shows as 18.
    assert readings(first)[0].hour == 18
    assert b.devices.rtc_status() == (0x40, 1)
    b.boot()
    assert b.wait_exit(15) == 0
    assert "RTC is 24H [40]\n" in b.console_text()
    assert "RTC Change to 24H" not in b.console_text()
    assert b.devices.rtc_status() == (0x40, 1)


# Another thread's line may come between the two (the gateway's threads
# share the console).
UPKEEP = r"\[RTC DT\] [^\n]*\n(?:[^\n]*\n)*?[^\n]*\[SYS DT\] [^\n]*\n"


@pytest.mark.parametrize("rtc_behind_s, written", [(10, True), (2, False)])
def test_upkeep_copies_the_system_clock_only_past_three_seconds(board_factory, rtc_behind_s,
                                                                written):
    b = board_factory(mode=3, clock=None, rtc=utc_now() + LOCAL)
    b.wait_console(r"\[MODE\] TMR-QAM330", timeout=15)
    # The first pass of the launcher runs the upkeep at once; the next one is
    # a minute later.
    b.wait_console(r"\[MODE\][\s\S]*" + UPKEEP, timeout=15)
    mark = b.console_mark()
    b.devices.set_rtc(b.rtc_now() - datetime.timedelta(seconds=rtc_behind_s))
    b.wait_console(UPKEEP, timeout=75, since=mark)
    wrote = re.compile(r"\[NTP set to RTC\] RtcDT =[0-9A-F]{8} : SysDT =[0-9A-F]{8}\n")
    if written:
        b.wait_console(wrote.pattern, timeout=5, since=mark)
        assert abs(b.rtc_now() - (utc_now() + LOCAL)) < datetime.timedelta(seconds=2)
    else:
        with pytest.raises(TimeoutError):
            b.wait_console(wrote.pattern, timeout=2, since=mark)
        behind = (utc_now() + LOCAL) - b.rtc_now()
        assert datetime.timedelta(seconds=1) < behind < datetime.timedelta(seconds=3)


def test_setrtc_sets_both_clocks_from_the_network(board_factory):
    b = board_factory(mode=3, boot=False, clock=EPOCH, rtc=datetime.datetime(2018, 8, 9, 18, 33, 1))
    start_dnsmasq(b)
    b.boot(["-setrtc"])
    assert b.wait_exit(60) == 0
    console = b.console_text()
    assert "[TALMERION] System up" not in console
    assert "step time server pool.ntp.org" in console
    assert "\033[33m[NTP set to RTC] ...\n" in console
    assert abs(board_utc(b) - utc_now()) < CLOCK_TOLERANCE
    assert abs(b.rtc_now() - (utc_now() + LOCAL)) < CLOCK_TOLERANCE
    # Both clocks are shown again after the write.
    assert readings(console)[-1] > datetime.datetime(2020, 1, 1)
