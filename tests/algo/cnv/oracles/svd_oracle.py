# svd_oracle.py A1.txt OUTDIR1 [A2.txt OUTDIR2 ...]: singular values, U, Vt
# and the pseudo-inverse with the cut-off max(m, n) * eps * s[0].
import sys
import numpy as np

for src, out in zip(sys.argv[1::2], sys.argv[2::2]):
    a = np.loadtxt(src, ndmin=2)
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    rcond = max(a.shape) * np.finfo(float).eps
    np.savetxt(out + "/s.txt", s, fmt="%.17g")
    np.savetxt(out + "/u.txt", u, fmt="%.17g")
    np.savetxt(out + "/vt.txt", vt, fmt="%.17g")
    np.savetxt(out + "/pinv.txt", np.linalg.pinv(a, rcond=rcond), fmt="%.17g")
