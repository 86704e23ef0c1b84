#!/usr/bin/env python3
"""Writes five_point_coefficients.h, the closed-form coefficients of the
five-point essential-matrix solver, to standard output.

The essential matrix is searched as E = x*E0 + y*E1 + z*E2 + E3, the E_j
being the row-major 3x3 reshapings of the columns of a 9x4 null-space basis
N (E_j(r, c) = N(3r + c, j)). The generator expands, with exact rational
arithmetic on sparse polynomials:

  * the ten cubic constraints det(E) = 0 and
    E E^T E - 1/2 trace(E E^T) E = 0 (entries row by row) over the 20
    monomials in x, y, z, giving the 10x20 constraint matrix as cubic
    expressions in the 36 entries of N;
  * the determinant of the 3x3 matrix whose row i holds the polynomials
    bx_i(z), by_i(z) (cubic) and b1_i(z) (quartic), giving the 11
    coefficients of the tenth-degree polynomial in the 39 row coefficients.

Regenerate with:
  python3 five_point_coefficients.py > five_point_coefficients.h
"""

from fractions import Fraction
import re
import sys

# Column order of the constraint matrix: exponents of (x, y, z).
MONOMIALS = [
    (3, 0, 0), (0, 3, 0), (2, 1, 0), (1, 2, 0), (2, 0, 1),
    (2, 0, 0), (0, 2, 1), (0, 2, 0), (1, 1, 1), (1, 1, 0),
    (1, 0, 2), (1, 0, 1), (1, 0, 0), (0, 1, 2), (0, 1, 1),
    (0, 1, 0), (0, 0, 3), (0, 0, 2), (0, 0, 1), (0, 0, 0),
]


class Poly:
    """Sparse polynomial: {exponent tuple: Fraction}."""

    def __init__(self, terms=None):
        self.terms = terms or {}

    @staticmethod
    def var(index, num_vars, coeff=1):
        exps = [0] * num_vars
        exps[index] = 1
        return Poly({tuple(exps): Fraction(coeff)})

    @staticmethod
    def const(value, num_vars):
        return Poly({(0,) * num_vars: Fraction(value)}) if value else Poly()

    def __add__(self, other):
        terms = dict(self.terms)
        for key, value in other.terms.items():
            total = terms.get(key, 0) + value
            if total:
                terms[key] = total
            else:
                terms.pop(key, None)
        return Poly(terms)

    def __neg__(self):
        return Poly({k: -v for k, v in self.terms.items()})

    def __sub__(self, other):
        return self + (-other)

    def __mul__(self, other):
        if not isinstance(other, Poly):
            factor = Fraction(other)
            return Poly({k: v * factor for k, v in self.terms.items()} if factor else {})
        terms = {}
        for k1, v1 in self.terms.items():
            for k2, v2 in other.terms.items():
                key = tuple(a + b for a, b in zip(k1, k2))
                total = terms.get(key, 0) + v1 * v2
                if total:
                    terms[key] = total
                else:
                    terms.pop(key, None)
        return Poly(terms)

    __rmul__ = __mul__


def det3(m):
    return (m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1])
            - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0])
            + m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]))


def format_number(value):
    if value.denominator & (value.denominator - 1):
        raise ValueError("coefficient not exactly representable: %s" % value)
    text = repr(float(value))
    return text[:-2] if text.endswith(".0") else text


def format_sum(products):
    """products: list of (Fraction, [factor names]) -> C++ expression."""
    if not products:
        return "0"
    parts = []
    for index, (coeff, factors) in enumerate(products):
        magnitude = abs(coeff)
        body = " * ".join(factors) if factors else "1"
        if magnitude != 1:
            body = format_number(magnitude) + " * " + body
        sign = "-" if coeff < 0 else "+"
        if index == 0:
            parts.append(("-" if coeff < 0 else "") + body)
        else:
            parts.append(sign + " " + body)
    lines = []
    line = ""
    for part in parts:
        candidate = (line + " " + part) if line else part
        if len(candidate) > 68 and line:
            lines.append(line)
            line = part
        else:
            line = candidate
    lines.append(line)
    return "\n      ".join(lines)


def factor_names(exps, names):
    factors = []
    for index, power in enumerate(exps):
        if power == 0:
            continue
        name = names[index]
        factors.append(name if power == 1 else "%s_%d" % (name, power))
    return factors


def constraint_matrix_code():
    # Variables: 36 basis entries (index 9 * j + i for entry i of column j),
    # then x, y, z.
    num_vars = 39
    names = ["e%d_%d" % (j, i) for j in range(4) for i in range(9)]
    unknown = [Poly.var(36, num_vars), Poly.var(37, num_vars), Poly.var(38, num_vars)]
    E = [[None] * 3 for _ in range(3)]
    for r in range(3):
        for c in range(3):
            i = 3 * r + c
            entry = Poly.var(27 + i, num_vars)  # E3 carries the coefficient 1
            for j in range(3):
                entry = entry + unknown[j] * Poly.var(9 * j + i, num_vars)
            E[r][c] = entry

    EEt = [[E[r][0] * E[c][0] + E[r][1] * E[c][1] + E[r][2] * E[c][2]
            for c in range(3)] for r in range(3)]
    half_trace = (EEt[0][0] + EEt[1][1] + EEt[2][2]) * Fraction(1, 2)
    rows = [det3(E)]
    for r in range(3):
        for c in range(3):
            product = EEt[r][0] * E[0][c] + EEt[r][1] * E[1][c] + EEt[r][2] * E[2][c]
            rows.append(product - half_trace * E[r][c])

    lines = []
    for row_index, poly in enumerate(rows):
        by_column = {m: [] for m in MONOMIALS}
        for exps, coeff in sorted(poly.terms.items(), reverse=True):
            by_column[exps[36:]].append((coeff, factor_names(exps[:36], names)))
        for col_index, monomial in enumerate(MONOMIALS):
            lines.append("  (*A)(%d, %d) = %s;" % (row_index, col_index,
                                                  format_sum(by_column[monomial])))
    return lines


def polynomial_code():
    # Variables: 39 row coefficients b{i}_{k}, then z.
    num_vars = 40
    names = ["b%d_%d" % (i, k) for i in range(3) for k in range(13)]
    z = Poly.var(39, num_vars)

    def poly_in_z(i, first, degree):
        result = Poly()
        for k in range(degree + 1):
            term = Poly.var(13 * i + first + k, num_vars)
            for _ in range(degree - k):
                term = term * z
            result = result + term
        return result

    matrix = [[poly_in_z(i, 0, 3), poly_in_z(i, 4, 3), poly_in_z(i, 8, 4)]
              for i in range(3)]
    det = det3(matrix)
    by_power = {p: [] for p in range(11)}
    for exps, coeff in sorted(det.terms.items(), reverse=True):
        by_power[exps[39]].append((coeff, factor_names(exps[:39], names)))
    lines = []
    for index in range(11):
        lines.append("  (*coeffs)(%d) = %s;" % (index, format_sum(by_power[10 - index])))
    return lines


def main():
    out = []
    out.append("// Generated by five_point_coefficients.py; do not edit.")
    out.append("//")
    out.append("// Closed-form coefficients of the five-point essential-matrix solver.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <Eigen/Core>")
    out.append("")
    out.append("namespace sfmkit {")
    out.append("namespace internal {")
    out.append("")
    out.append("// Row 0: det(E); rows 1 to 9: the entries of")
    out.append("// E E^T E - 1/2 trace(E E^T) E, row by row; for E = x E0 + y E1 + z E2 + E3")
    out.append("// with E_j(r, c) = N(3r + c, j), one column per monomial in the order")
    out.append("// x^3 y^3 x^2y xy^2 x^2z x^2 y^2z y^2 xyz xy xz^2 xz x yz^2 yz y z^3 z^2 z 1.")
    out.append("inline void FivePointConstraintMatrix(const Eigen::Matrix<double, 9, 4>& N,")
    out.append("                                      Eigen::Matrix<double, 10, 20>* A) {")
    body = constraint_matrix_code()
    used = set(re.findall(r"\be\d_\d(?:_\d)?\b", "\n".join(body)))
    # Each entry of N, its square and its cube are read or formed once.
    for j in range(4):
        for i in range(9):
            name = "e%d_%d" % (j, i)
            if name in used or name + "_2" in used or name + "_3" in used:
                out.append("  const double %s = N(%d, %d);" % (name, i, j))
            if name + "_2" in used or name + "_3" in used:
                out.append("  const double %s_2 = %s * %s;" % (name, name, name))
            if name + "_3" in used:
                out.append("  const double %s_3 = %s_2 * %s;" % (name, name, name))
    out.extend(body)
    out.append("}")
    out.append("")
    out.append("// Coefficients, highest power first, of det of the 3x3 matrix whose row i")
    out.append("// is (bx_i(z), by_i(z), b1_i(z)), with B.row(i) holding the four")
    out.append("// coefficients of bx_i, the four of by_i and the five of b1_i, each")
    out.append("// highest power first.")
    out.append("inline void FivePointTenthDegreeCoefficients(const Eigen::Matrix<double, 3, 13>& B,")
    out.append("                                             Eigen::Matrix<double, 11, 1>* coeffs) {")
    body = polynomial_code()
    used = set(re.findall(r"\bb\d_\d+(?:_\d)?\b", "\n".join(body)))
    for i in range(3):
        for k in range(13):
            name = "b%d_%d" % (i, k)
            if name in used or name + "_2" in used or name + "_3" in used:
                out.append("  const double %s = B(%d, %d);" % (name, i, k))
            if name + "_2" in used or name + "_3" in used:
                out.append("  const double %s_2 = %s * %s;" % (name, name, name))
            if name + "_3" in used:
                out.append("  const double %s_3 = %s_2 * %s;" % (name, name, name))
    out.extend(body)
    out.append("}")
    out.append("")
    out.append("}  // namespace internal")
    out.append("}  // namespace sfmkit")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
