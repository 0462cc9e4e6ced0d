# The menu after power-on, and each button's way to its page and back.
# Run: PYTHONPATH=build/python python3 -m pytest -p qelvano.pytest_plugin examples/python
import pytest


def test_the_start_up_frames_and_the_menu(board):
    assert board.picture == 0
    assert board.events() == []  # every test starts with none
    # From power-on again: the frames the firmware sends first.
    board.reset()
    board.command("expect frame AA 70 00 CC 33 C3 3C")
    board.command("expect frame AA 40 00 1F FF FF")
    board.command("expect frame AA E0 ** ** ** ** 00 07 2A EF")
    board.command("wait ready")
    assert board.picture == 0


@pytest.mark.parametrize("tap, picture, back", [
    ("tap 120 360", 1, "tap 700 440"),   # text pad
    ("tap 300 360", 3, "tap 700 360"),   # clock
    ("tap 500 360", 5, "tap 730 440"),   # slides
    ("tap 690 360", 14, "tap 700 430"),  # I/O page
])
def test_each_button_leads_to_its_page_and_back(menu_page, tap, picture, back):
    menu_page.command(tap)
    menu_page.command("expect picture %d" % picture)
    menu_page.command(back)
    menu_page.command("expect picture 0")


def test_a_pc_frame_with_a_wrong_key_is_passed_on_and_refused(menu_page):
    menu_page.pc(bytes.fromhex("AA E0 01 02 03 04 00 07 CC 33 C3 3C"))
    menu_page.command("expect frame AA E0 ** ** ** ** 00 07 CC 33 C3 3C")
    menu_page.command("expect event refused wrong write-enable key")
    assert menu_page.picture == 0
