#pragma once

#include <QSettings>

#include <memory>

// The per-user store of settings, shares, auto-connect and window geometry:
// QSettings' native format for the application identity set at start-up.
inline std::unique_ptr<QSettings> openUserStore()
{
    auto store = std::make_unique<QSettings>();
    store->setIniCodec("UTF-8");
    return store;
}
