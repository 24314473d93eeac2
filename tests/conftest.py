"""Fixtures that tests of several files share."""

import pytest

from helpers import build_urandom_shim, shim_env


@pytest.fixture(scope="session")
def fixed_key_env(tmp_path_factory: pytest.TempPathFactory) -> dict[str, str]:
    """An environment in which every read of /dev/urandom gives the same 32
    bytes: each fresh interpreter started with it (``in_child(..., fresh=True,
    env=fixed_key_env)``) keys its engines alike and draws the same sequence,
    so two of them show what a call did to the engine."""
    work = tmp_path_factory.mktemp("fixed_key")
    device = work / "device"
    device.write_bytes(bytes(range(100, 132)))
    return shim_env(build_urandom_shim(work), file=device)
