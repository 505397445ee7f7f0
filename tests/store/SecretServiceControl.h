#pragma once

// Drives the real Secret Service (gnome-keyring-daemon) of a test's own D-Bus session from the outside, as the
// user and the desktop would: collections locked, unlocked, made the default and counted, and the desktop's
// password prompt stood in for.

#include <QDBusVirtualObject>
#include <QString>

#include <functional>

// The password of the login collection in the sessions the locked-keyring cases start.
extern const QString kLoginPassword;
// The bus name the stand-in prompter serves under; gnome-keyring-daemon is pointed at it through
// GNOME_KEYRING_TEST_PROMPTER in the session's environment.
extern const QString kStandInPrompterName;

// The collection new entries go to (the "default" alias); empty when the service does not say.
QString defaultCollection();
bool collectionLocked(const QString& path);
// Locking needs no prompt.
bool lock(const QString& path);
// Unlocking without a prompt, through the daemon's own interface, with the collection's password.
bool unlock(const QString& path, const QString& password = kLoginPassword);
// A second collection, whose password is otherCollectionPassword().
QString createCollection(const QString& label);
QString otherCollectionPassword();
bool makeDefault(const QString& path);
// How many entries of the key the Secret Service holds, in any collection, locked or not; -1 when it cannot say.
int storedCopies(const QString& key);

// The desktop's password prompt, as gnome-keyring-daemon asks for one (the Prompter interface of its prompt
// library, served here under kStandInPrompterName). Each password prompt runs `whilePrompting`, as the user would
// act while the prompt is up, and is then dismissed.
class StandInPrompter : public QDBusVirtualObject {
public:
    StandInPrompter();
    ~StandInPrompter() override;

    // Whether it serves on the session bus.
    bool serving() const { return m_serving; }
    int prompts() const { return m_prompts; }
    std::function<void()> whilePrompting;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    bool m_serving = false;
    int m_prompts = 0;
};
