// pravinetester: the test client's desktop program.
#include <QApplication>

#include <memory>

#include "kalvex/kclassic.h"
#include "options.h"
#include "pravinetester.h"

int main(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.done)
        return line.exitCode;

    K_InitEngine_ex(2);
    auto app = std::make_unique<QApplication>(argc, argv);
    auto window = std::make_unique<PravineTester>(line.options);
    window->show();
    const int rc = app->exec();
    // The window joins its workers when it goes; the client library goes
    // after them, so that no worker is inside it any more.
    window.reset();
    K_DestroyEngine();
    app.reset();
    return rc;
}
