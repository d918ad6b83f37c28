"""Boards that start from a settings file of the test's choosing."""


def board_text(board, path):
    """A board file's text with its line ends as they are (the settings file
    ends its lines in carriage return and line feed, and only such lines are
    read back)."""
    return board.read_file(path, "rb").decode()


def boot_with_settings(board_factory, mode, board_kw=None, cable=True, **values):
    """A board booted in `mode` from the default settings with `values`
    replaced (keys as in the file, '-' written as '_'), its cable plugged in
    or not (Board.boot_in_mode)."""
    b = board_factory(boot=False, **(board_kw or {}))
    b.boot_in_mode(mode, {key.replace("_", "-"): value for key, value in values.items()}, boot=False)
    b.cable(cable)
    return b.boot()
