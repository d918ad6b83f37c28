#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/equeue.h"
#include "core/runtime.h"
#include "stdout_capture.h"

namespace
{

class ElementQueueTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { mutex_init_all(); }
    void SetUp() override { queue_init(&q); }
    void TearDown() override
    {
        while (q.count > 0)
            queue_delete_elem(&q, q.oldest);
    }

    // Appends n elements with sockets -1, oldest first.
    std::vector<ConnectionElement *> append(int n)
    {
        std::vector<ConnectionElement *> v;
        for (int i = 0; i < n; i++) {
            ConnectionElement *e = queue_new_elem(&q);
            e->socket = -1;
            v.push_back(e);
        }
        return v;
    }

    // The queue holds exactly `want`, oldest first, linked both ways.
    void expect_links(const std::vector<ConnectionElement *> &want) { expect_links(q, want); }
    static void expect_links(const ElementQueue &q, const std::vector<ConnectionElement *> &want)
    {
        ASSERT_EQ(q.count, static_cast<int32_t>(want.size()));
        if (want.empty()) {
            EXPECT_EQ(q.oldest, nullptr);
            EXPECT_EQ(q.newest, nullptr);
            return;
        }
        EXPECT_EQ(q.oldest, want.front());
        EXPECT_EQ(q.newest, want.back());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(want[i]->older, i == 0 ? nullptr : want[i - 1]) << "element " << i;
            EXPECT_EQ(want[i]->newer, i + 1 == want.size() ? nullptr : want[i + 1])
                << "element " << i;
        }
    }

    ElementQueue q;
};

TEST_F(ElementQueueTest, WalkFromOldestWrapsAround)
{
    auto v = append(3);
    expect_links(v);
    ConnectionElement *e = q.oldest;
    std::vector<ConnectionElement *> seen;
    for (int i = 0; i < 4; i++) {
        seen.push_back(e);
        e = queue_next(&q, e);
    }
    EXPECT_EQ(seen, (std::vector<ConnectionElement *>{v[0], v[1], v[2], v[0]}));
}

TEST_F(ElementQueueTest, RemovingAnyPositionRelinksNeighbours)
{
    struct Case {
        const char *name;
        int remove;      // index of A, B, C to remove
        int expect_next; // index of the element returned
        std::vector<int> left;
    };
    const Case cases[] = {
        {"middle", 1, 2, {0, 2}},
        {"oldest", 0, 1, {1, 2}},
        {"newest", 2, 0, {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = append(3);
        std::string out;
        ConnectionElement *next = nullptr;
        out = capture_stdout([&] { next = queue_close_remove(&q, v[c.remove]); });
        EXPECT_EQ(out, "") << "socket -1 is removed without a close line";
        EXPECT_EQ(next, v[c.expect_next]);
        std::vector<ConnectionElement *> left;
        for (int i : c.left)
            left.push_back(v[i]);
        expect_links(left);
        TearDown();
    }
}

TEST_F(ElementQueueTest, MovedElementsKeepTheirOrderInTheOtherQueue)
{
    auto v = append(3);
    ElementQueue other;
    queue_init(&other);
    EXPECT_EQ(queue_move_elem(&q, v[1], &other), v[2]);
    EXPECT_EQ(queue_move_elem(&q, v[2], &other), v[0]) << "the walk wraps to the oldest";
    expect_links({v[0]});
    expect_links(other, {v[1], v[2]});
    EXPECT_EQ(queue_move_elem(&q, v[0], &other), nullptr) << "the queue is empty";
    expect_links(other, {v[1], v[2], v[0]});

    ConnectionElement *stays = append(1)[0];
    EXPECT_EQ(queue_take_all(&other, &q), 3);
    expect_links(other, {});
    expect_links({stays, v[1], v[2], v[0]});
    EXPECT_EQ(queue_take_all(&other, &q), 0);
}

TEST_F(ElementQueueTest, RemovingOnlyElementEmptiesQueue)
{
    auto v = append(1);
    EXPECT_EQ(queue_next(&q, v[0]), v[0]);
    EXPECT_EQ(queue_close_remove(&q, v[0]), nullptr);
    expect_links({});
}

TEST_F(ElementQueueTest, DeleteOnEmptyQueuePrintsAndLeavesElementAlone)
{
    // An element the queue does not own: freeing it would be caught by the
    // address sanitizer, and a change to the head by the checks below.
    ConnectionElement stray = {};
    std::string out = capture_stdout([&] { queue_delete_elem(&q, &stray); });
    EXPECT_EQ(out, "queue_delete_elem(): queue empty!\n\r");
    expect_links({});
}

TEST_F(ElementQueueTest, NewElementIsZeroFilled)
{
    // Dirty the heap block first, so a reused block would show its old bytes.
    auto v = append(1);
    memset(v[0]->owner, 0xA5, sizeof(v[0]->owner));
    queue_delete_elem(&q, v[0]);
    ConnectionElement *e = queue_new_elem(&q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->socket, 0);
    EXPECT_EQ(e->state, 0);
    EXPECT_EQ(e->activity_ms, 0u);
    for (size_t i = 0; i < CONNECTION_OWNER_SIZE; i++)
        ASSERT_EQ(e->owner[i], 0) << "owner byte " << i;
}

TEST_F(ElementQueueTest, CloseAllClosesEverySocketAndFreesElements)
{
    auto v = append(3);
    std::vector<int> fds;
    for (ConnectionElement *e : v) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[1]);
        e->socket = p[0];
        fds.push_back(p[0]);
    }
    std::string out = capture_stdout([&] { queue_close_all(&q); });
    std::string want;
    for (int fd : fds)
        want += "close-" + std::to_string(fd) + "\r\n";
    EXPECT_EQ(out, want);
    for (int fd : fds) {
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "fd " << fd << " still open";
        EXPECT_EQ(errno, EBADF);
    }
    expect_links({});
}

TEST_F(ElementQueueTest, ActivityTimeSurvivesThe32BitRoll)
{
    auto v = append(1);
    struct Case {
        uint64_t set_at, now;
        int32_t since;
    };
    const Case cases[] = {
        {1000, 1000, -6000},
        {1000, 8000, 1000},
        {0xFFFFF000ull, 0xFFFFF000ull + 7000, 1000}, // deadline past the roll
        {0x1FFFFF000ull, 0x1FFFFF000ull + 5000, -1000},
    };
    for (const Case &c : cases) {
        elem_set_activity(v[0], c.set_at, 6000);
        EXPECT_EQ(elem_ms_since(v[0], c.now), c.since) << "set at " << c.set_at;
    }
}

} // namespace
