#pragma once

#include <QProcessEnvironment>
#include <QStringList>

namespace zentorq::test {

// This process's environment without any PYLO_* or ZENTORQ_* variable: what a
// test decides is then all a program sees.
QProcessEnvironment CleanProcessEnvironment();
// The same as NAME=value texts, plus `extra`.
QStringList CleanEnvironment(const QStringList& extra = {});

} // namespace zentorq::test
