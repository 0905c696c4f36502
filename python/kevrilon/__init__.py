"""Kevrilon: storage and query of mass-spectrometry data."""

from kevrilon._kevrilon import Store, __version__

__all__ = ["Store", "__version__"]
