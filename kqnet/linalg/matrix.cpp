/*
 * Owning Matrix storage plus free routines that work on row-pointer tables. A Matrix keeps its
 * doubles in one block and a table of pointers to each row's start. Copies take the values and
 * rebuild the table, because copied pointers would lead into the other matrix. solveLeastSquares
 * chains the rest: invertRegularized copies p with a shifted diagonal and inverts it with
 * gaussJordanSolve; then transpose, multiply, transpose again and matrixTimesVector form the
 * result. relativeError scores fits through quadraticForm.
 */
#include <kqnet/linalg/matrix.h>

#include <cmath>
#include <cstdio>
#include <utility>

#include <kqnet/base/fatal.h>
#include <kqnet/base/messages.h>
#include <kqnet/linalg/lu.h>

namespace kq {

namespace {

// Added to the diagonal of every regularised inverse.
constexpr double kDiagonalShift = 0.000001;

void printNonFatal(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

Matrix::Matrix(int32_t rows, int32_t columns)
    : rowSize(checkedCount(rows)), columnSize(checkedCount(columns)) {
  // The product is checked before anything is sized, so an oversized matrix fails before any
  // allocation.
  const auto count = static_cast<size_t>(checkedProduct(rowSize, columnSize));
  // The values and the row table, refused together.
  sizeTogether([this, count](auto&& size) {
    size(values, count, 0.0);
    size(rowTable, rowSize, nullptr);
  });
  buildRowTable();
}

Matrix::Matrix(const Matrix& other)
    : rowSize(other.rowSize), columnSize(other.columnSize), values(other.values) {
  // The row table is not copied, because its pointers lead into other.values; it is rebuilt over
  // this matrix's own values.
  buildRowTable();
}

Matrix& Matrix::operator=(const Matrix& other) {
  if (this != &other) {
    rowSize = other.rowSize;
    columnSize = other.columnSize;
    values = other.values;
    buildRowTable();
  }
  return *this;
}

Matrix Matrix::identity(int32_t rows) {
  Matrix m(rows, rows);
  for (int32_t i = 0; i < m.rowSize; ++i) m[i][i] = 1.0;
  return m;
}

void Matrix::buildRowTable() {
  rowTable.assign(static_cast<size_t>(rowSize), nullptr);
  for (int32_t i = 0; i < rowSize; ++i) {
    // Row i starts i * columnSize doubles into values; with zero columns every pointer equals the
    // start of the block.
    rowTable[static_cast<size_t>(i)] =
        values.data() + static_cast<size_t>(i) * static_cast<size_t>(columnSize);
  }
}

OffsetVector<int32_t> allocIntVector(int32_t lo, int32_t hi) {
  if (hi >= lo) checkedCount(static_cast<int64_t>(hi) - lo + 1);
  return OffsetVector<int32_t>(lo, hi);
}

void transpose(const double* const* a, int32_t rows, int32_t columns, double* const* b) {
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < columns; ++j) b[j][i] = a[i][j];
  }
}

void multiply(const double* const* a, int32_t aRows, int32_t aColumns, const double* const* b,
              int32_t bRows, int32_t bColumns, double* const* c) {
  if (aColumns != bRows) {
    printNonFatal(messages::kMatrixSizesMustMatch);
    return;
  }
  for (int32_t i = 0; i < aRows; ++i) {
    for (int32_t j = 0; j < bColumns; ++j) {
      double sum = 0.0;
      for (int32_t l = 0; l < aColumns; ++l) sum += a[i][l] * b[l][j];
      c[i][j] = sum;
    }
  }
}

void matrixTimesVector(const double* x, int32_t columns, int32_t rows, const double* const* a,
                       double* y) {
  for (int32_t i = 0; i < rows; ++i) {
    double sum = 0.0;
    for (int32_t j = 0; j < columns; ++j) sum += a[i][j] * x[j];
    y[i] = sum;
  }
}

void vectorToMatrix(const double* v, int32_t length, int32_t rows, int32_t columns,
                    double* const* m) {
  // The product is formed in 64 bits, so large sizes cannot wrap into a false match with length.
  if (static_cast<int64_t>(rows) * columns != length) {
    printNonFatal(messages::kMatrixVectorSizesMustMatch);
    return;
  }
  for (int32_t i = 0; i < columns; ++i) {
    for (int32_t j = 0; j < rows; ++j) {
      // v is read column by column. Example: rows = 2, columns = 3 puts v[5] into m[1][2], since 1
      // + 2 * 2 = 5.
      m[j][i] = v[static_cast<int64_t>(j) + static_cast<int64_t>(rows) * i];
    }
  }
}

double quadraticForm(const double* x, int32_t n, const double* m) {
  ClaimedArray<double> t(static_cast<size_t>(checkedCount(n)), 0.0);
  for (int32_t i = 0; i < n; ++i) {
    // m is flat and row-major; t = m x is built first and the result is x . t. Example: m = [2, 0,
    // 0, 3] and x = (1, 1) give t = (2, 3) and a result of 5.
    const double* row = m + static_cast<int64_t>(i) * n;
    double sum = 0.0;
    for (int32_t j = 0; j < n; ++j) sum += row[j] * x[j];
    t[static_cast<size_t>(i)] = sum;
  }
  double result = 0.0;
  for (int32_t i = 0; i < n; ++i) result += x[i] * t[static_cast<size_t>(i)];
  return result;
}

double relativeError(const double* const* a, const double* const* b, int32_t columns, int32_t rows,
                     const double* m) {
  // No rows means no error (instead of 0 / 0).
  if (rows <= 0) return 0.0;
  ClaimedArray<double> difference(static_cast<size_t>(checkedCount(columns)), 0.0);
  double errorSum = 0.0;
  double desiredSum = 0.0;
  for (int32_t i = 0; i < rows; ++i) {
    for (int32_t j = 0; j < columns; ++j) difference[static_cast<size_t>(j)] = b[i][j] - a[i][j];
    errorSum += quadraticForm(difference.data(), columns, m);
    desiredSum += quadraticForm(b[i], columns, m);
  }
  // Both sums are averaged over the same row count, so the ratio equals errorSum / desiredSum
  // unless the fallback below applies.
  double error = errorSum / rows;
  double desired = desiredSum / rows;
  // With all reference values zero the normaliser is 0; the mean error
  // itself then still orders fits against the same reference correctly.
  if (desired == 0.0) return error;
  return error / desired;
}

void gramSchmidtQr(double* const* a, int32_t rows, int32_t columns, double* const* r) {
  for (int32_t i = 0; i < columns; ++i) {
    double squares = 0.0;
    for (int32_t j = 0; j < rows; ++j) squares += a[j][i] * a[j][i];
    double norm = std::sqrt(squares);
    r[i][i] = norm;
    // A zero column stays zero (a zero column of Q, a zero on R's diagonal)
    // instead of filling Q with NaNs; the regularised solve copes with it.
    if (norm != 0.0) {
      for (int32_t j = 0; j < rows; ++j) a[j][i] = a[j][i] / norm;
    }
    // Modified form: each later column loses its component along the already normalised column i
    // at once, so later dot products use the updated columns.
    for (int32_t k = i + 1; k < columns; ++k) {
      double dot = 0.0;
      for (int32_t j = 0; j < rows; ++j) dot += a[j][i] * a[j][k];
      r[i][k] = dot;
      for (int32_t j = 0; j < rows; ++j) a[j][k] = a[j][k] - dot * a[j][i];
    }
  }
}

void gaussJordanSolve(double* const* a, int32_t n, double* const* b, int32_t m) {
  if (n <= 0) return;
  ClaimedArray<int32_t> pivoted(static_cast<size_t>(n), 0);
  ClaimedArray<int32_t> pivotRow(static_cast<size_t>(n), 0);
  ClaimedArray<int32_t> pivotColumn(static_cast<size_t>(n), 0);
  for (int32_t step = 0; step < n; ++step) {
    double largest = 0.0;
    int32_t row = -1;
    int32_t column = -1;
    for (int32_t j = 0; j < n; ++j) {
      if (pivoted[static_cast<size_t>(j)] != 0) continue;
      for (int32_t k = 0; k < n; ++k) {
        if (pivoted[static_cast<size_t>(k)] != 0) continue;
        // A comparison with NaN is false, so a NaN entry is never chosen; >= starting from 0 lets
        // any zero or finite entry qualify.
        if (absolute(a[j][k]) >= largest) {
          largest = absolute(a[j][k]);
          row = j;
          column = k;
        }
      }
    }
    // Only NaNs left: take the first free position rather than an
    // unchosen one.
    if (row < 0) {
      for (int32_t j = 0; j < n && row < 0; ++j) {
        if (pivoted[static_cast<size_t>(j)] == 0) row = column = j;
      }
    }
    // pivoted is indexed by column; swapping row into column's place puts the chosen pivot on the
    // diagonal.
    pivoted[static_cast<size_t>(column)] = 1;
    if (row != column) {
      for (int32_t l = 0; l < n; ++l) std::swap(a[row][l], a[column][l]);
      for (int32_t l = 0; l < m; ++l) std::swap(b[row][l], b[column][l]);
    }
    pivotRow[static_cast<size_t>(step)] = row;
    pivotColumn[static_cast<size_t>(step)] = column;
    double pivot = a[column][column];
    if (pivot == 0.0) pivot = kZeroPivot;
    // Setting the diagonal to 1 before dividing the row leaves 1 / pivot there, which builds the
    // inverse in the same storage; each other row's entry in this column is likewise zeroed before
    // elimination writes -factor / pivot into it.
    a[column][column] = 1.0;
    for (int32_t l = 0; l < n; ++l) a[column][l] = a[column][l] / pivot;
    for (int32_t l = 0; l < m; ++l) b[column][l] = b[column][l] / pivot;
    for (int32_t other = 0; other < n; ++other) {
      if (other == column) continue;
      double factor = a[other][column];
      a[other][column] = 0.0;
      for (int32_t l = 0; l < n; ++l) a[other][l] = a[other][l] - a[column][l] * factor;
      for (int32_t l = 0; l < m; ++l) b[other][l] = b[other][l] - b[column][l] * factor;
    }
  }
  // The row swaps are undone in reverse order as column swaps of the inverse, which restores the
  // order of the original unknowns.
  for (int32_t step = n - 1; step >= 0; --step) {
    int32_t from = pivotRow[static_cast<size_t>(step)];
    int32_t to = pivotColumn[static_cast<size_t>(step)];
    if (from == to) continue;
    for (int32_t k = 0; k < n; ++k) std::swap(a[k][from], a[k][to]);
  }
}

void invertRegularized(const double* const* a, int32_t n, double* const* inverse) {
  Matrix work(n, n);
  for (int32_t i = 0; i < work.rowCount(); ++i) {
    for (int32_t j = 0; j < n; ++j) work[i][j] = a[i][j];
    // The shift keeps an exactly singular a, such as an R with a zero on its diagonal from
    // gramSchmidtQr, invertible.
    work[i][i] = a[i][i] + kDiagonalShift;
  }
  Matrix unit = Matrix::identity(n);
  // The result is read from work, which gaussJordanSolve turns into its inverse; unit is only the
  // right-hand side solved alongside it.
  gaussJordanSolve(work.rows(), work.rowCount(), unit.rows(), unit.rowCount());
  for (int32_t i = 0; i < work.rowCount(); ++i) {
    for (int32_t j = 0; j < n; ++j) inverse[i][j] = work[i][j];
  }
}

void solveLeastSquares(const double* const* p, int32_t rows, int32_t n, const double* const* q,
                       const double* y, double* s) {
  Matrix inverse(n, n);
  invertRegularized(p, inverse.rowCount(), inverse.rows());
  Matrix qTransposed(n, rows);
  // q is rows x n; passing qTransposed's column count as the row count turns it into an n x rows
  // matrix.
  transpose(q, qTransposed.columnCount(), qTransposed.rowCount(), qTransposed.rows());
  Matrix product(n, rows);
  multiply(inverse.rows(), inverse.rowCount(), inverse.columnCount(), qTransposed.rows(),
           qTransposed.rowCount(), qTransposed.columnCount(), product.rows());
  Matrix productTransposed(rows, n);
  transpose(product.rows(), product.rowCount(), product.columnCount(), productTransposed.rows());
  // productTransposed is q times the transposed inverse, rows x n; multiplying it by the n values
  // of y gives the rows values of s.
  matrixTimesVector(y, productTransposed.columnCount(), productTransposed.rowCount(),
                    productTransposed.rows(), s);
}

}  // namespace kq
