"""Kevrilon: storage and query of mass-spectrometry data."""

__version__ = "0.2.0-alpha"
