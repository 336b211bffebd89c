# panel_oracle.py LOGNORMAL COVERAGE OUTDIR: the panel of a log-normal
# matrix (targets x normals) and the tangent normalisation of coverage
# (targets x samples), recomputed with numpy.
#   pinv.txt   pseudo-inverse (cut-off max(m, n) * eps * s[0])
#   l.txt      components above 0.7 times the mean singular value
#   proj.txt   U_l U_l^T
#   tangent.txt T - U_l U_l^T Z
#   ul.txt     U_l
import sys
import numpy as np

a = np.loadtxt(sys.argv[1], ndmin=2)
x = np.loadtxt(sys.argv[2], ndmin=2)
out = sys.argv[3]
m, n = a.shape
u, s, vt = np.linalg.svd(a, full_matrices=False)
np.savetxt(out + "/pinv.txt", np.linalg.pinv(a, rcond=max(m, n) * np.finfo(float).eps), fmt="%.17g")
thr = 0.7 * s.mean()
l = 0
while l < len(s) and s[l] > thr:
    l += 1
ul = u[:, :l]
np.savetxt(out + "/l.txt", [l], fmt="%d")
np.savetxt(out + "/proj.txt", ul @ ul.T, fmt="%.17g")
np.savetxt(out + "/ul.txt", ul, fmt="%.17g")
floor = np.log2(1e-9)
r = x / x.mean(axis=0)
t = np.where(r < 1e-9, floor, np.log2(np.where(r < 1e-9, 1, r)))
t = t - np.median(t, axis=0)
z = np.where(t <= floor + 1, 0.0, t)
np.savetxt(out + "/tangent.txt", t - ul @ (ul.T @ z), fmt="%.17g")
