# The text pad: a line key asks for text, the keypad comes up, the typed text lands on its line.


def test_typed_text_lands_on_its_line(text_pad_page):
    b = text_pad_page
    b.tap(300, 230)
    b.command("expect frame AA 7C 02 11 01")
    b.type_text("HELLO")
    b.command("expect frame from display AA 7C 02 11 01 05 48 45 4C 4C 4F")
    b.command("expect text at 397 213 HELLO")
    b.tap(300, 290)
    b.command("expect frame AA 7C 02 11 02")
    b.type_text("WORLD")
    b.command("expect text at 397 273 WORLD")
    shown = {(t["x"], t["y"]): t["text"].rstrip() for t in b.texts()}
    assert shown[(397, 213)] == "HELLO" and shown[(397, 273)] == "WORLD"


def test_the_counter_goes_on_while_the_page_is_open(text_pad_page):
    b = text_pad_page
    b.command("expect text at 506 105 001 within 1")
    b.command("expect text at 506 105 002 within 1")


def test_back_to_the_menu(text_pad_page):
    text_pad_page.tap(700, 440)
    text_pad_page.command("expect frame AA 9B 00")
    text_pad_page.command("expect picture 0")
