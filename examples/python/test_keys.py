# The board's three keys: each press switches its LED and relay, on any page.
import pytest


@pytest.mark.parametrize("n", [1, 2, 3])
def test_a_press_switches_its_pair_and_a_second_switches_it_back(board, n):
    board.key(n)
    board.command("expect lamp %d on" % n)
    board.command("expect relay %d on" % n)
    board.key(n)
    board.command("expect lamp %d off" % n)
    assert not board.relay(n)


def test_the_keys_work_on_the_io_page_too(io_page):
    io_page.key(2)
    io_page.command("expect pin LED2 on")
    io_page.command("expect pin JDQ2 on")
