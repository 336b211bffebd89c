# stats_oracle.py IN OUT. IN holds arrays as binary records: int32 n,
# float64 p, n int16 codes k standing for k * 0.37 - 5. OUT gets, per array,
# three float64: numpy's median, its 'weibull' percentile p and std(ddof=1).
import sys
import numpy as np

data = open(sys.argv[1], "rb").read()
out = []
pos = 0
while pos < len(data):
    n = int(np.frombuffer(data, np.int32, 1, pos)[0])
    p = float(np.frombuffer(data, np.float64, 1, pos + 4)[0])
    x = np.frombuffer(data, np.int16, n, pos + 12).astype(float) * 0.37 - 5
    pos += 12 + 2 * n
    sd = np.std(x, ddof=1) if n > 1 else 0.0
    out += [np.median(x), np.percentile(x, p, method="weibull"), sd]
np.asarray(out, dtype=np.float64).tofile(sys.argv[2])
