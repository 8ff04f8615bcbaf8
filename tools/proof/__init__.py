"""tools/prove's modules: one job each, read by tools/prove and its tests."""
