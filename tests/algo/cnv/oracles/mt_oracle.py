# mt_oracle.py KEY POS COUNT OUT. KEY holds 624 uint32 state words; numpy's
# MT19937 bit generator is set to them at index POS and COUNT raw 32-bit
# words are written to OUT as uint32.
import sys
import numpy as np

key = np.fromfile(sys.argv[1], dtype=np.uint32)
bg = np.random.MT19937()
bg.state = {"bit_generator": "MT19937", "state": {"key": key, "pos": int(sys.argv[2])}}
bg.random_raw(int(sys.argv[3])).astype(np.uint32).tofile(sys.argv[4])
