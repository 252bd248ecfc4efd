// pravinetester: the test client's desktop program.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kalvex/kclassic.h"
#include "options.h"
#include "pravinetester.h"

namespace {

// Qt ends the whole process (an abort, a core dump on many machines) when
// its platform finds no display to connect to. While the application starts
// a fatal message is that, and the client says instead what it needs and
// how to run without a display, and ends with 2 as for any set-up failure.
bool g_starting = false;
QtMessageHandler g_qtHandler = nullptr;

void startMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && g_starting) {
        const char *display = std::getenv("DISPLAY");
        const QByteArray which = display && *display ? QByteArray("none could be opened (DISPLAY=") + display + ")"
                                                     : QByteArray("DISPLAY is not set");
        std::fprintf(stderr,
                     "pravinetester: it needs a display, and %s; without one, run it with "
                     "QT_QPA_PLATFORM=offscreen (a window no one sees) or under xvfb-run (xvfb-run -a pravinetester "
                     "OPTIONS)\n",
                     which.constData());
        std::fflush(stderr);
        std::_Exit(2);
    }
    if (g_qtHandler)
        g_qtHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, text)));
}

} // namespace

int main(int argc, char **argv)
{
    const CommandLine line = parseCommandLine(argc, argv);
    if (line.done)
        return line.exitCode;

    K_InitEngine_ex(2);
    g_starting = true;
    g_qtHandler = qInstallMessageHandler(startMessage);
    auto app = std::make_unique<QApplication>(argc, argv);
    g_starting = false;
    qInstallMessageHandler(g_qtHandler);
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
