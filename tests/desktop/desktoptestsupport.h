#pragma once

#include <QList>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

class DesktopBackend;

// Gives the window a home of its own: user store, autostart folder and
// standard paths all inside a temporary folder. Create it before the first
// window or settings object.
class DesktopTestHome
{
public:
    DesktopTestHome();
    QString path() const { return m_dir.path(); }
    QString autostartEntry() const;

private:
    QTemporaryDir m_dir;
};

// Takes the place of the desktop's default URL handler for the "https" and
// "file" schemes while it lives.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher();
    ~UrlCatcher() override;

    QList<QUrl> urls;

public slots:
    void open(const QUrl &url) { urls.append(url); }
};

// Runs the window's slide until it rests.
void settlePanels(DesktopBackend &window);

template <typename T> T *part(QWidget *root, const char *name)
{
    return root->findChild<T *>(QLatin1String(name));
}
