/*
 * Runs the sign-in panel and the advanced panel that slide over the file list. slidePanel opens or
 * folds the sign-in panel, and animationCompleted uses m_settingsShown and m_advancedShown to
 * decide what shows once the slide ends. settingsLoaded copies KestromSettings into the fields.
 * applySettings and okAdvanced copy them back and emit settingsChanged or signOut.
 * refreshSignInPanel fits the fields to m_signInRequired and m_reauthRequired.
 */
#include "desktopbackend.h"

#include <QStyle>

#include "autostart.h"
#include "desktoplog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTreeView>

// The sign-in and advanced panels, their slide and fade, and autostart.

namespace {

// Height left free below the open panel; showSettings slides the panel to the window height minus
// this.
const int panelMargin = 46;
// Height the panel folds to before animationCompleted hides it.
const int foldedHeight = 50;

QString webLink(const QString &server, const QString &page, const QString &text)
{
    // The multi-argument arg fills %1 to %3 in one pass, so a "%" inside the server name is not
    // taken for a placeholder. The text goes into the HTML unescaped.
    return QStringLiteral("<a href=\"https://%1/%2\" style=\"color: white;text-decoration:none;\" target=_new>%3</a>")
        .arg(server, page, text);
}

} // namespace

void DesktopBackend::setupPanels()
{
    // Proxy fields start hidden, before any settings are loaded.
    proxyChecked(0);
    connect(m_settingsUi.applyButton, &QPushButton::clicked, this, &DesktopBackend::applySettings);
    connect(m_settingsUi.advancedButton, &QPushButton::clicked, this, &DesktopBackend::advancedClick);
    connect(m_advancedUi.okButton, &QPushButton::clicked, this, &DesktopBackend::okAdvanced);
    connect(m_advancedUi.cancelButton, &QPushButton::clicked, this, &DesktopBackend::cancelAdvanced);
    // QCheckBox::stateChanged passes the Qt::CheckState as an int, which proxyChecked compares
    // with Qt::Checked.
    connect(m_advancedUi.proxyCheckbox, &QCheckBox::stateChanged, this, &DesktopBackend::proxyChecked);
}

void DesktopBackend::setupAnimations()
{
    // The effect goes on the sign-in panel and starts almost transparent, matching the start value
    // of an opening slide.
    m_opacityEffect = new QGraphicsOpacityEffect(m_ui.settingsWidget);
    m_opacityEffect->setOpacity(0.001);
    m_ui.settingsWidget->setGraphicsEffect(m_opacityEffect);

    m_slideAnimation = new QPropertyAnimation(m_ui.settingsWidget, "geometry", this);
    m_slideAnimation->setEasingCurve(QEasingCurve::OutCubic);
    m_opacityAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    // Only the slide reports its end; both animations share a duration, so the fade is over by
    // then too.
    connect(m_slideAnimation, &QPropertyAnimation::finished, this, &DesktopBackend::animationCompleted);
}

void DesktopBackend::slidePanel(int endHeight, qreal startOpacity, qreal endOpacity, int duration)
{
    // A panel that was never laid out has a made-up geometry: start it from
    // the top of the content area, as wide as the area.
    const QRect area = m_ui.contentWidget->rect();
    QRect start = m_ui.settingsWidget->geometry();
    start.setLeft(area.left());
    start.setTop(area.top());
    start.setWidth(area.width());
    QRect end = start;
    end.setHeight(endHeight);

    // Stopping both first lets a new slide replace one still running instead of competing with it.
    m_slideAnimation->stop();
    m_opacityAnimation->stop();
    m_slideAnimation->setDuration(duration);
    m_slideAnimation->setStartValue(start);
    m_slideAnimation->setEndValue(end);
    // The opacity is set at once so the panel does not keep its old opacity until the first
    // animation frame.
    m_opacityEffect->setOpacity(startOpacity);
    m_opacityAnimation->setDuration(duration);
    m_opacityAnimation->setStartValue(startOpacity);
    m_opacityAnimation->setEndValue(endOpacity);
    m_slideAnimation->start();
    m_opacityAnimation->start();
}

void DesktopBackend::showSettings()
{
    // Coming back from the advanced panel resets both flags so the sign-in panel reopens; if it is
    // already open, nothing happens.
    if (m_advancedShown) {
        m_ui.advancedWidget->hide();
        m_advancedShown = false;
        m_settingsShown = false;
    } else if (m_settingsShown) {
        return;
    }
    m_settingsUi.mainWidget->setEnabled(true);
    m_settingsUi.mainWidget->show();
    m_ui.settingsWidget->show();
    refreshSignInPanel();
    m_ui.filesView->hide();
    m_settingsShown = true;
    // Example: a 600-pixel window opens the panel to 554 pixels over 300 ms; closing takes 150 ms.
    slidePanel(height() - panelMargin, 0.001, 1.0, 300);
}

void DesktopBackend::hideSettings()
{
    if (m_advancedShown) {
        // Fade the sign-in panel out in place of the advanced one, so that the
        // list does not appear under an empty area.
        m_ui.advancedWidget->hide();
        m_ui.settingsWidget->show();
        m_settingsShown = true;
        m_advancedShown = false;
    } else if (!m_settingsShown) {
        return;
    }
    // The list stays hidden until animationCompleted shows it at the end of the fold.
    m_ui.filesView->hide();
    m_settingsShown = false;
    slidePanel(foldedHeight, 1.0, 0.001, 150);
}

void DesktopBackend::advancedClick()
{
    // m_settingsShown stays true. Once the fold ends, animationCompleted swaps in the advanced
    // panel, and the settings button stays checked.
    m_advancedShown = true;
    slidePanel(foldedHeight, 1.0, 0.001, 150);
}

void DesktopBackend::switchAdvancedView()
{
    advancedClick();
}

void DesktopBackend::animationCompleted()
{
    // There are three endings: the advanced panel replaces the folded sign-in panel, an opened
    // panel keeps its place, or a closed one gives way to the list.
    if (m_advancedShown) {
        m_ui.settingsWidget->hide();
        m_ui.advancedWidget->show();
    } else if (m_settingsShown) {
        m_ui.settingsWidget->updateGeometry();
    } else {
        m_ui.settingsWidget->hide();
        m_ui.advancedWidget->hide();
        m_ui.filesView->show();
        m_advancedShown = false;
    }
    // The button follows m_settingsShown, which keyPressEvent reads through isChecked to route
    // Return.
    m_ui.settingsButton->setChecked(m_settingsShown);
}

void DesktopBackend::settingsClicked()
{
    if (m_settingsShown)
        hideSettings();
    else
        showSettings();
}

void DesktopBackend::refreshSignInPanel(bool keepTypedPassword)
{
    const bool hasId = !m_settings.storageId().isEmpty();
    // The account is editable only when a sign-in is needed.
    m_settingsUi.accountEdit->setReadOnly(!m_signInRequired);
    // The look follows the read-only property only when the style is applied anew.
    m_settingsUi.accountEdit->style()->unpolish(m_settingsUi.accountEdit);
    m_settingsUi.accountEdit->style()->polish(m_settingsUi.accountEdit);
    m_settingsUi.validtoLabel->setVisible(!m_reauthRequired && hasId);
    m_settingsUi.validtoValueLabel->setVisible(!m_reauthRequired && hasId);
    m_settingsUi.storageLabel->setVisible(hasId);
    m_settingsUi.storageEdit->setVisible(hasId);
    // Without an identifier the bar would be an empty band above the status bar.
    m_settingsUi.toolWidget->setVisible(hasId);
    // A "Sign in" button without a password field would sign in with nothing.
    const bool askPassword = m_reauthRequired || !hasId || m_signInRequired;
    m_settingsUi.passwordLabel->setVisible(askPassword);
    m_settingsUi.passwordEdit->setVisible(askPassword);
    // A state change (a retry every few seconds) must not wipe what the user
    // is typing.
    if (!(keepTypedPassword && askPassword && m_settingsUi.passwordEdit->hasFocus()))
        m_settingsUi.passwordEdit->clear();
    const QString server = webServer();
    m_settingsUi.resetPasswordLabel->setText(webLink(server, QStringLiteral("reset"), tr("Reset password")));
    m_settingsUi.createAccountLabel->setText(webLink(server, QStringLiteral("register"), tr("Create an account")));
    m_settingsUi.resetPasswordLabel->setVisible(m_signInRequired);
    m_settingsUi.createAccountLabel->setVisible(m_signInRequired);
    m_settingsUi.applyButton->setText(m_signInRequired ? tr("Sign in") : tr("Sign out"));
}

void DesktopBackend::settingsLoaded(const KestromSettings &settings)
{
    m_settings = settings;
    m_settingsUi.accountEdit->setText(m_settings.user());
    m_settingsUi.storageEdit->setText(m_settings.storageId());
    // A narrow field would otherwise show the end of a long name, first letters cut.
    m_settingsUi.accountEdit->setCursorPosition(0);
    m_settingsUi.storageEdit->setCursorPosition(0);
    m_settingsUi.passwordEdit->clear();
    m_settingsUi.accountEdit->setReadOnly(true);
    m_settingsUi.accountEdit->style()->unpolish(m_settingsUi.accountEdit);
    m_settingsUi.accountEdit->style()->polish(m_settingsUi.accountEdit);
    // Autostart is stored as a number, and any non-zero value means on.
    m_advancedUi.autostartCheckBox->setChecked(m_settings.autostart() != 0);
    m_advancedUi.proxyCheckbox->setChecked(m_settings.useProxy());
    m_advancedUi.serverEdit->setText(m_settings.server());
    m_advancedUi.hostEdit->setText(m_settings.proxyHost());
    m_advancedUi.portEdit->setText(QString::number(m_settings.proxyPort()));
    m_advancedUi.userEdit->setText(m_settings.proxyUser());
    m_advancedUi.passwordEdit->setText(m_settings.proxyPassword());
    // Certificate renewal is a one-shot request and is never loaded as checked.
    m_advancedUi.renewCheckBox->setChecked(false);
    // No stored user means the panel asks for a sign-in.
    m_signInRequired = m_settings.user().isEmpty();
    // The system entry is brought in line with the loaded choice.
    applyAutostart();
    refreshSignInPanel();
}

void DesktopBackend::storageIdUpdated(const QString &deviceId, const QString &validTo)
{
    m_settings.setStorageId(deviceId);
    m_settings.setValidTo(validTo);
    m_settingsUi.storageEdit->setText(deviceId);
    m_settingsUi.storageEdit->setCursorPosition(0);
    m_settingsUi.validtoValueLabel->setText(validTo);
    // A new identifier means the sign-in succeeded, so the panel returns to its signed-in form.
    m_signInRequired = false;
    refreshSignInPanel();
}

void DesktopBackend::applySettings()
{
    // Renewal forces a fresh sign-in even for a signed-in account.
    m_reauthRequired = m_advancedUi.renewCheckBox->isChecked();
    if (m_reauthRequired)
        m_signInRequired = true;
    m_settings.setUser(m_settingsUi.accountEdit->text());
    m_settings.setPassword(m_settingsUi.passwordEdit->text());
    m_settings.setResetId(m_advancedUi.renewCheckBox->isChecked());
    applyAutostart();
    m_advancedUi.renewCheckBox->setChecked(false);
    // With sign-in required, the settings go out in settingsChanged with the password included and
    // the storage identifier cleared; otherwise the button means sign out.
    if (m_signInRequired) {
        m_settings.setStorageId(QString());
        emit settingsChanged(m_settings);
    } else {
        emit signOut();
    }
    // The password is dropped after the emission, so settings() never returns it.
    m_settings.setPassword(QString());
}

void DesktopBackend::okAdvanced()
{
    // A changed server or a renewal request forces a new sign-in.
    if (m_advancedUi.serverEdit->text() != m_settings.server() || m_advancedUi.renewCheckBox->isChecked())
        m_reauthRequired = true;
    m_settings.setServer(m_advancedUi.serverEdit->text());
    m_settings.setAutostart(m_advancedUi.autostartCheckBox->isChecked() ? 1 : 0);
    m_settings.setUseProxy(m_advancedUi.proxyCheckbox->isChecked());
    m_settings.setProxyHost(m_advancedUi.hostEdit->text());
    // Text that is not a number gives port 0.
    m_settings.setProxyPort(m_advancedUi.portEdit->text().toInt());
    m_settings.setProxyUser(m_advancedUi.userEdit->text());
    m_settings.setProxyPassword(m_advancedUi.passwordEdit->text());
    m_settings.setResetId(m_reauthRequired);
    // The user expects the startup choice to hold as soon as OK is pressed.
    applyAutostart();
    showSettings();
    // Cleared after setResetId has taken its value, so the request is not carried into the next
    // apply.
    m_advancedUi.renewCheckBox->setChecked(false);
    emit settingsChanged(m_settings);
}

void DesktopBackend::cancelAdvanced()
{
    // Leaves m_settings untouched and returns to the sign-in panel.
    m_advancedUi.renewCheckBox->setChecked(false);
    showSettings();
}

void DesktopBackend::proxyChecked(int checked)
{
    // Only a full check shows the proxy fields; Unchecked and PartiallyChecked hide them.
    const bool visible = checked == Qt::Checked;
    const QList<QWidget *> proxyWidgets{m_advancedUi.hostLabel,     m_advancedUi.hostEdit,    m_advancedUi.portLabel,
                                        m_advancedUi.portEdit,      m_advancedUi.userLabel,   m_advancedUi.userEdit,
                                        m_advancedUi.passwordLabel, m_advancedUi.passwordEdit};
    for (QWidget *widget : proxyWidgets)
        widget->setVisible(visible);
}

void DesktopBackend::applyAutostart()
{
    // A failed update is only logged; the setting itself keeps its value.
    if (!Autostart::apply(m_settings.autostart() != 0, QCoreApplication::applicationFilePath()))
        qCWarning(lcDesktop) << "Cannot update the autostart entry" << Autostart::entryPath();
}
