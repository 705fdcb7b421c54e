import sensor


def test_version():
    assert sensor.__version__
