// A Qt Widgets window over the upload component, as an application would
// write it: sign in, then add files and watch them go.
// Usage: desktop-uploader [FILE...]   (the store's address from PYLO_API_ENDPOINT)
#include "SignIn.h"
#include "StallProbe.h"
#include "UploaderWindow.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (!SignIn(nullptr))
        return 1;
    UploaderWindow window;
    window.show();
    window.AddFiles(QApplication::arguments().mid(1));
    const int status = app.exec();
    std::printf("desktop-uploader: largest gap between %d ms ticks of the GUI thread: %.1f ms\n",
                StallProbe::kIntervalMs, window.Probe().LargestGapMsExact());
    return status;
}
