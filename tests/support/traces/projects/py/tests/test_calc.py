from src.calc import ratio


def test_ratio_of_empty():
    assert ratio(10, 0) == 0


def test_ratio():
    assert ratio(10, 2) == 5


def test_more():
    assert ratio(9, 3) == 3
