/*
 * Copies the system environment, drops the variables with either of two prefixes, and offers the
 * result as an object or as a list of texts.
 */
#include "support/CleanEnvironment.h"

namespace zentorq::test {

QProcessEnvironment CleanProcessEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a list of its own, so removing from the environment doesn't disturb the loop.
    for (const QString& name : environment.keys()) {
        if (name.startsWith(QLatin1String("PYLO_")) || name.startsWith(QLatin1String("ZENTORQ_")))
            environment.remove(name);
    }
    return environment;
}

QStringList CleanEnvironment(const QStringList& extra) { return CleanProcessEnvironment().toStringList() + extra; }

} // namespace zentorq::test
