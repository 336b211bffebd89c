# Reads a coverage table with pandas and writes its values, row by row.
import sys
import pandas as pd

t = pd.read_csv(sys.argv[1], sep="\t", comment="#")
with open(sys.argv[2], "w") as out:
    for _, row in t.iterrows():
        out.write("%s %d %d %s %s\n" % (row.iloc[0], row.iloc[1], row.iloc[2], row.iloc[3],
                                        " ".join("%.17g" % v for v in row.iloc[4:])))
