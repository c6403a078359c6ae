# Prints the output of each failed test of a CTest log
# (Testing/Temporary/LastTest.log): its first lines, its last ones and, from
# the part in between, every line that tells of a failure: a GoogleTest
# assertion (file:line, "Failure", "Expected", "Which is", "[  FAILED  ]")
# with the next lines of its message, a sanitizer's report. However much a
# test logged around its failed assertion, the assertion is printed. Linear
# in the log; a test that logged megabytes costs no more.
#
#   awk -v head=40 -v ring=200 -f tests/harness/failed_tests.awk LastTest.log
BEGIN {
  if (head == "") head = 40
  if (ring == "") ring = 200
  most = 400  # failure lines kept of one test
  after = 6   # lines of an assertion's message kept after its first
  failure = "[A-Za-z0-9_]\\.(cc|h):[0-9]+: |: Failure$|^\\[  FAILED  \\]|^Expected|Which is:|^  Actual:|^Value of:|Sanitizer|runtime error:"
}

function flush(   i, from, k, between, last) {
  for (i = 0; i < n && i < head; i++) print h[i]
  from = (n - ring > head) ? n - ring : head
  if (from > head) {
    between = 0
    for (k = 0; k < m; k++) between += at[k] >= head && at[k] < from
    printf "... %d lines not shown%s ...\n", from - head - between, between ? " around these" : ""
    last = -1
    for (k = 0; k < m; k++) {
      if (at[k] < head || at[k] >= from) continue
      if (last >= 0 && at[k] > last + 1) print "  ..."
      print f[k]
      last = at[k]
    }
    if (lost > 0) printf "... %d more failure lines not kept ...\n", lost
    if (between) print "..."
  }
  for (i = from; i < n; i++) print r[i % ring]
}

/^[0-9]+\/[0-9]+ Testing: / { n = 0; m = 0; left = 0; lost = 0 }
{
  if (n < head) h[n] = $0
  r[n % ring] = $0
  if ($0 ~ failure) left = after + 1
  if (left > 0) {
    left--
    if (m < most) {
      at[m] = n
      f[m] = $0
      m++
    } else {
      lost++
    }
  }
  n++
}
/^Test Failed\./ { flush() }
