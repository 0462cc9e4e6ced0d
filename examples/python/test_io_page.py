# The I/O page: the eight channel toggles and the readings of the three voltages and the PT1000.
import pytest

# The toggles' places on the page: LED1..LED4, then JDQ1..JDQ4.
LEDS = [(111, 190), (186, 190), (259, 190), (331, 190)]
RELAYS = [(467, 190), (542, 190), (614, 190), (687, 190)]


@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_each_toggle_switches_its_lamp_and_relay(io_page, n):
    b = io_page
    b.tap(*LEDS[n - 1])
    b.command("expect lamp %d on" % n)
    b.tap(*RELAYS[n - 1])
    b.command("expect relay %d on" % n)
    assert [b.lamp(k) for k in range(1, 5)] == [k == n for k in range(1, 5)]
    assert [b.relay(k) for k in range(1, 5)] == [k == n for k in range(1, 5)]
    b.tap(*LEDS[n - 1])
    b.command("expect lamp %d off" % n)


def test_a_lit_lamps_indicator_is_repainted_from_picture_15(io_page):
    io_page.tap(111, 190)
    io_page.command("expect frame AA 71 0F 00 48 00 97 00 96 00 E8 00 48 00 97")


def test_the_readings(board):
    # Set before the page opens, so that the averages have settled by the first readings.
    board.volt(2, 1.62)
    board.volt(3, 1.0)
    board.volt(5, 2.0)
    board.temp(21.4)
    board.tap(690, 360)
    board.command("expect picture 14")
    board.command("expect reading volt 2 2.47 within 1")
    board.command("expect reading temp 21.4 within 3")


def test_back_to_the_menu(io_page):
    io_page.tap(700, 430)
    io_page.command("expect picture 0")
