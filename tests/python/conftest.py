# Paths the tests need, handed in by CTest as environment variables (cmake/python.cmake).
import os

import pytest

import qelvano


def _path(name):
    value = os.environ.get(name)
    if not value:
        pytest.exit("%s is not set: run these tests through ctest" % name, returncode=2)
    return value


@pytest.fixture(scope="session")
def elf():
    return _path("QELVANO_ELF")


@pytest.fixture(scope="session")
def sim_program():
    return _path("QELVANO_SIM")


@pytest.fixture(scope="session")
def test_images():
    return _path("QELVANO_TEST_IMAGES")


@pytest.fixture(scope="session")
def booted(elf):
    """A snapshot of a board with the firmware up, and the board."""
    b = qelvano.Board(elf)
    b.command("wait ready")
    return b, b.save()


@pytest.fixture
def fresh(booted):
    b, state = booted
    b.restore(state)
    return b
