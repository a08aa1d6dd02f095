/*
 * Builds the service's root state from one configuration path. It opens that path as an INI
 * settings store, opens the user store, sets the process-wide service host and node cache budget
 * from the system configuration, and creates the host resource named after the local machine. It
 * then registers the built-in theme files with that resource.
 */
#include "kestromnode.h"

#include "hostresource.h"
#include "kestromsettings.h"
#include "nodecache.h"
#include "servicehost.h"
#include "systemconfig.h"
#include "userstore.h"

#include <QHostInfo>

KestromNode::KestromNode(const QString &configPath, QObject *parent)
    : QObject(parent), m_config(std::make_unique<QSettings>(configPath, QSettings::IniFormat)),
      m_userStore(openUserStore())
{
    KestromSettings::registerMetaType();
    m_config->setIniCodec("UTF-8");

    // The system configuration is read again from the same path, separately from m_config.
    const SystemConfig config = SystemConfig::read(configPath);
    // The service host starts as the configuration names it; a user's `server` setting,
    // loaded after this, still takes its place.
    ServiceHost::set(config.host.isEmpty() ? QString::fromLatin1(ServiceHost::defaultHost) : config.host);
    NodeCache::setBudget(config.nodeCacheSize);
    m_host = std::make_unique<HostResource>(QHostInfo::localHostName(), config.docRoot, config.theme);

    static const struct
    {
        const char *name;
        const char *path;
    } themeFiles[] = {
        {"colors", ":/filemanager/customtheme/colors"},
        {"mainlogo", ":/filemanager/customtheme/mainlogo.svg"},
        {"loginbackground", ":/filemanager/customtheme/loginbackground.jpg"},
        {"logo", ":/filemanager/customtheme/logo.svg"},
        {"logo.css", ":/filemanager/customtheme/logo.css"},
        {"favicon.ico", ":/filemanager/customtheme/favicon.ico"},
    };
    // Each entry pairs the name under which the host resource knows a theme file with its path in
    // the compiled-in Qt resources, which start with ":".
    for (const auto &file : themeFiles)
        m_host->addThemeFile(QString::fromLatin1(file.name), QString::fromLatin1(file.path));
}

KestromNode::~KestromNode() = default;
