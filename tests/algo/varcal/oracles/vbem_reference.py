#!/usr/bin/python3
"""numpy reference of the recalibration's variational Bayes EM.

Reads a JSON document (data, options and the model state after the random
initialisation), runs the EM iterations and the final maximum-likelihood
step with the same priors and update order, and prints the final means,
covariances and log10 weights as JSON. Written apart from the C++ code.
"""
import json
import sys

import numpy as np
from scipy.special import digamma

LN10 = np.log(10.0)


def main():
    doc = json.load(open(sys.argv[1]))
    X = np.array(doc["data"], dtype=float)
    n, d = X.shape
    opt = doc["options"]
    comps = doc["components"]
    K = len(comps)
    mu = [np.array(c["mu"]) for c in comps]
    sigma = [np.array(c["sigma"]).reshape(d, d) for c in comps]
    hp_a = [c["hp_a"] for c in comps]
    hp_b = [c["hp_b"] for c in comps]
    hp_l = [c["hp_lambda"] for c in comps]
    prob = [c["probSum"] for c in comps]
    w = np.array(doc["weights"], dtype=float)

    def estep():
        lam = sum(hp_l)
        g = np.empty((K, n))
        for k in range(K):
            inv = np.linalg.inv(sigma[k]) * hp_a[k]
            S = sum(digamma((hp_a[k] - i) * 0.5) for i in range(d))
            lndet = 2.0 * np.sum(np.log(np.diag(np.linalg.cholesky(sigma[k]))))
            T = (S - lndet + d * np.log(2.0)) * 0.5
            denom = (digamma(hp_l[k]) - digamma(lam) + T - d / (2.0 * hp_b[k])) / LN10
            delta = X - mu[k]
            q = np.einsum("ij,jk,ik->i", delta, inv, delta)
            g[k] = -0.5 / LN10 * q + denom
        m = g.max(axis=0)
        e = 10.0 ** (g - m)
        return e / e.sum(axis=0)

    def update(resp, m0, W0, beta0, lam0, nu0, evaluate):
        for k in range(K):
            r = resp[k]
            ps = (0.0 if evaluate else 1e-10) + r.sum()
            mk = (r[:, None] * X).sum(axis=0) / ps
            dw = ps / (beta0 + ps)
            pw = 1.0 - dw
            dm = mk - m0
            shrink = dw * beta0 * np.outer(dm, dm)
            delta = X - mk
            scat = (r[:, None] * delta).T @ delta
            s = scat + W0 + shrink
            mu[k] = dw * mk + pw * m0
            prob[k] = ps
            if evaluate:
                sigma[k] = s / ps
            else:
                sigma[k] = s
                hp_a[k] = nu0 + ps
                hp_b[k] = beta0 + ps
                hp_l[k] = ps + lam0

    def weights():
        nonlocal w
        t = sum(prob)
        nw = np.log10(np.array(prob) / t)
        m = nw.max()
        nw = np.log10(10.0 ** (nw - m) / np.sum(10.0 ** (nw - m)))
        delta = np.sum(np.abs(w - nw))
        w = nw
        return delta

    resp = None
    for it in range(opt["max_iter"]):
        resp = estep()
        update(resp, np.zeros(d), np.eye(d) / 200.0, opt["shrinkage"], opt["dirichlet"], opt["prior_counts"], False)
        delta = weights()
        if it >= opt["min_iter"] - 1 and delta < opt["prob_tol"]:
            break
    with np.errstate(invalid="ignore", divide="ignore"):
        update(resp, np.zeros(d), np.zeros((d, d)), 0.0, 0.0, 0.0, True)
    # A component without data: mean 0, covariance 1e-4 I.
    for k in range(K):
        if not prob[k] > 1e-20:
            prob[k] = 1e-20
            mu[k] = np.zeros(d)
            sigma[k] = np.eye(d) * 1e-4
    weights()
    json.dump({"mu": [list(m) for m in mu], "sigma": [list(s.reshape(-1)) for s in sigma], "weights": list(w),
               "iterations": it + 1}, sys.stdout)


main()
