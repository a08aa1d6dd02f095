/*
 * Builds the gateway's own HTML pages as UTF-8 bytes. Each public method fills in a fixed body
 * text and hands title and body to frame, which wraps them in one shared document with inline
 * style. Caller text is escaped with toHtmlEscaped before it goes in. No page keeps state or reads
 * the request. The forms post to the gateway's /signin and /signout paths, so those paths must
 * match the routes the gateway installs.
 */
#include "webpages.h"

#include <QLocale>
#include <QStringList>

// The title is escaped here and used twice, as tab title and heading, through the repeated %1. The
// body goes in unescaped, so every caller must escape its own text first. Both values go through
// one multi-argument arg() call, so a "%2" typed inside the title is not replaced a second time.
QByteArray WebPages::frame(const QString &title, const QString &body)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                          "<title>%1 - Kestrom</title><style>"
                          "body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em;color:#222}"
                          "label{display:block;margin:.8em 0 .2em}input{font-size:1em;padding:.4em;width:100%;"
                          "box-sizing:border-box}button{margin-top:1em;font-size:1em;padding:.4em 1.2em}"
                          ".error{color:#a00}</style></head><body><h1>%1</h1>%2</body></html>\n")
        .arg(title.toHtmlEscaped(), body)
        .toUtf8();
}

QByteArray WebPages::signIn(const QString &message)
{
    // An empty message adds no error paragraph, so a first visit shows only the form. Any other
    // message is escaped and shown above the form with id "error".
    const QString error = message.isEmpty()
                              ? QString()
                              : QStringLiteral("<p class=\"error\" id=\"error\">%1</p>").arg(message.toHtmlEscaped());
    // Both fields are required in the browser and are posted by the names user and password to
    // /signin.
    return frame(QStringLiteral("Sign in"),
                 error + QStringLiteral("<form method=\"post\" action=\"/signin\">"
                                        "<label for=\"user\">User name</label>"
                                        "<input id=\"user\" name=\"user\" autocomplete=\"username\" required>"
                                        "<label for=\"password\">Password</label>"
                                        "<input id=\"password\" name=\"password\" type=\"password\" "
                                        "autocomplete=\"current-password\" required>"
                                        "<button type=\"submit\" id=\"signin\">Sign in</button></form>"));
}

QByteArray WebPages::linked(const QString &storageId, const QStringList &devices)
{
    QString list;
    // Each device name is escaped on its own before being wrapped in its list item.
    for (const QString &device : devices)
        list += QStringLiteral("<li>%1</li>").arg(device.toHtmlEscaped());
    // An empty device list would leave a bare <ul>, so a single placeholder item is shown instead.
    if (list.isEmpty())
        list = QStringLiteral("<li>none online</li>");
    return frame(QStringLiteral("Device link"),
                 QStringLiteral("<p>The device with storage id <code>%1</code> signs in to this stand-in cloud with "
                                "the account you used here. Devices online now:</p><ul>%2</ul>"
                                "<p><a href=\"/\">Browse your files</a></p>")
                     .arg(storageId.toHtmlEscaped(), list));
}

QByteArray WebPages::resetPassword()
{
    return frame(QStringLiteral("Reset password"),
                 QStringLiteral("<p>This is the Kestrom development cloud. It keeps its accounts in the file or "
                                "command line it was started with, and cannot reset a password: change it there and "
                                "start it again.</p><p><a href=\"/\">Back</a></p>"));
}

QByteArray WebPages::registerAccount()
{
    return frame(QStringLiteral("Create an account"),
                 QStringLiteral("<p>This is the Kestrom development cloud. Accounts are made by the node's sign-in "
                                "(\"create an account\" in its window) or given to the cloud when it starts "
                                "(<code>--account user:password</code>).</p><p><a href=\"/\">Back</a></p>"));
}

QByteArray WebPages::noDevice(const QString &why)
{
    // The reason is escaped, and the page's only action is a sign-out form posting to /signout.
    return frame(QStringLiteral("No device"),
                 QStringLiteral("<p>%1</p><p>Start Kestrom on your computer and sign it in with this account; this "
                                "page then shows its shares.</p><form method=\"post\" action=\"/signout\">"
                                "<button type=\"submit\">Sign out</button></form>")
                     .arg(why.toHtmlEscaped()));
}

QByteArray WebPages::sharedFile(const QString &name, qint64 size, const QString &downloadUrl)
{
    // The name is both the page title, escaped by frame, and the strong text, escaped here. The
    // size uses the C locale's formattedDataSize, so it reads the same under any system locale;
    // 1536 bytes shows as "1.50 KiB". The download URL is escaped as well, because it lands inside
    // an href attribute.
    return frame(name, QStringLiteral("<p>Shared with you through Kestrom: <strong id=\"name\">%1</strong>, "
                                      "<span id=\"size\">%2</span>.</p>"
                                      "<p><a id=\"download\" class=\"button\" href=\"%3\" download>Download</a></p>")
                           .arg(name.toHtmlEscaped(), QLocale::c().formattedDataSize(size).toHtmlEscaped(),
                                downloadUrl.toHtmlEscaped()));
}

QByteArray WebPages::linkRefused(const QString &why)
{
    // The title and advice never change; only the escaped reason differs from one refusal to the
    // next.
    return frame(QStringLiteral("Link unavailable"),
                 QStringLiteral("<p id=\"error\" class=\"error\">%1</p><p>Ask the person who shared it for a new "
                                "link.</p>")
                     .arg(why.toHtmlEscaped()));
}
