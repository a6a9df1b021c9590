"""The training core: layer classes and the snapshots taken of them."""
