# The clock page: the display's clock drawn as hands, and a new time set from the keypad.


def test_the_hands_follow_the_displays_clock(clock_page):
    b = clock_page
    b.command("clock 2026-12-21 12:00:00")
    b.command("expect frame from display AA 9B 5A 26 12 21 01 12 00 within 0.5")
    # Hour 720, minute 0: drawn when the second changes.
    b.command("expect frame AA 9E 00 00 04 01 C1 00 DD 01 EE 01 5A 01 D7 01 31 02 D0 within 1.5")


def test_a_time_typed_on_the_keypad_sets_the_clock(clock_page):
    b = clock_page
    b.tap(700, 140)
    b.command("expect frame AA 7C 01 00 01")
    b.type_text("261221133000")
    b.command("expect frame AA E7 ** ** ** ** 26 12 21 13 30 00")
    b.run(0.2)
    b.command("expect frame from display AA 9B 5A 26 12 21 01 13 30 within 0.5")


def test_back_to_the_menu(clock_page):
    clock_page.tap(700, 360)
    clock_page.command("expect picture 0")
