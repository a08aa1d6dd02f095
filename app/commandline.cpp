/*
 * Builds the program's option table once and answers queries about it by enum value. The
 * constructor registers help, version and ten options in the order of CommandLine::Option, so an
 * enum value is the index of its option in m_options. process must run first: before it, isSet,
 * value and hasNoOption see no parsed arguments.
 */
#include "commandline.h"

#include <QCoreApplication>

namespace {

// Looks text up under the "main" context, the same context the QT_TRANSLATE_NOOP markers below
// give, so extraction and lookup agree.
QString tr(const char *text)
{
    return QCoreApplication::translate("main", text);
}

QCommandLineOption option(const char *shortName, const char *longName, const char *description,
                          const char *valueName = nullptr)
{
    const QStringList names{QLatin1String(shortName), QLatin1String(longName)};
    // Without a value name the option is a flag; with one the parser expects an argument, as in
    // "-a path".
    if (!valueName)
        return QCommandLineOption(names, tr(description));
    return QCommandLineOption(names, tr(description), tr(valueName));
}

} // namespace

CommandLine::CommandLine()
{
    m_parser.setApplicationDescription(tr("Kestrom client filesystem access service"));
    m_parser.addHelpOption();
    m_parser.addVersionOption();

    // Same order as the Option enumeration.
    m_options = {
        option("a", "add-share", QT_TRANSLATE_NOOP("main", "Add share."), QT_TRANSLATE_NOOP("main", "path")),
        option("r", "remove-share", QT_TRANSLATE_NOOP("main", "Remove share."), QT_TRANSLATE_NOOP("main", "name|path")),
        option("c", "connect", QT_TRANSLATE_NOOP("main", "Connect.")),
        option("d", "disconnect", QT_TRANSLATE_NOOP("main", "Disconnect.")),
        option("i", "status", QT_TRANSLATE_NOOP("main", "Get status info.")),
        option("l", "login", QT_TRANSLATE_NOOP("main", "User authentication.")),
        option("t", "tray", QT_TRANSLATE_NOOP("main", "Show as tray icon.")),
        option("s", "show", QT_TRANSLATE_NOOP("main", "Show.")),
        option("u", "url", QT_TRANSLATE_NOOP("main", "Parse command from url scheme."),
               QT_TRANSLATE_NOOP("main", "url")),
        option("q", "quit", QT_TRANSLATE_NOOP("main", "Quit.")),
    };
    // Options are added in the same order, which is also the order the help text lists them in.
    for (const QCommandLineOption &each : qAsConst(m_options))
        m_parser.addOption(each);
}

void CommandLine::process(const QCoreApplication &app)
{
    m_parser.process(app);
}

bool CommandLine::isSet(Option option) const
{
    return m_parser.isSet(m_options.at(option));
}

QString CommandLine::value(Option option) const
{
    return m_parser.value(m_options.at(option));
}

bool CommandLine::hasNoOption() const
{
    // optionNames holds only the names actually given, so arguments that are not options still
    // count as no option.
    return m_parser.optionNames().isEmpty();
}
