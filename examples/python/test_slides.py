# The slideshow: pictures 5 to 12 in a ring, one every five seconds.


def test_the_slides_turn_every_five_seconds(slides_page):
    b = slides_page
    assert b.picture == 5
    assert b.run_until(lambda board: board.picture == 6, timeout=5.5)
    start = b.time
    assert b.run_until(lambda board: board.picture == 7, timeout=5.5)
    assert abs(b.time - start - 5.0) < 0.1


def test_back_to_the_menu(slides_page):
    slides_page.tap(730, 440)
    slides_page.command("expect picture 0")
