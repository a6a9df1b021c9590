"""Stand-in for the training application's top-level package."""
