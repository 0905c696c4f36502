"""Locating the real mzML files that live beside the checkout."""

import os
import unittest
from pathlib import Path


def mzml_data_dir():
    """The mzML data folder, or None where it is missing.

    KEVRILON_MZML_DIR overrides; otherwise ../shared/data/mzml beside the source tree.
    """
    override = os.environ.get("KEVRILON_MZML_DIR")
    if override:
        p = Path(override)
        return p if p.is_dir() else None
    root = Path(os.environ.get("KEVRILON_SOURCE_DIR", Path(__file__).resolve().parents[2]))
    p = (root / ".." / "shared" / "data" / "mzml").resolve()
    return p if p.is_dir() else None


def require_mzml_data(test):
    """Returns the data folder or skips the calling test with a clear message."""
    d = mzml_data_dir()
    if d is None:
        raise unittest.SkipTest("mzML test data not found (../shared/data/mzml or KEVRILON_MZML_DIR)")
    return d
