"""Seeded, SIFT-like clustered data for the demo and the benchmarks."""
import numpy as np


def clustered_uint8(n, dim=128, n_queries=1000, n_clusters=1000, seed=1234):
    """n corpus rows and n_queries held-out query rows, uint8, from Gaussian
    clusters with non-negative, heavy-tailed centres (as SIFT descriptors are)."""
    rng = np.random.default_rng(seed)
    centres = rng.gamma(shape=1.2, scale=28.0, size=(n_clusters, dim)).astype(np.float32)
    spread = rng.uniform(6.0, 18.0, size=n_clusters).astype(np.float32)

    def draw(count):
        out = np.empty((count, dim), dtype=np.uint8)
        step = 200_000
        for start in range(0, count, step):
            m = min(step, count - start)
            c = rng.integers(0, n_clusters, size=m)
            x = centres[c] + rng.standard_normal((m, dim), dtype=np.float32) * spread[c, None]
            np.clip(np.rint(x), 0, 255, out=x)
            out[start:start + m] = x.astype(np.uint8)
        return out

    return draw(n), draw(n_queries)
