// The organization life cycle without a window: the order in which keyring and store are written, and what
// is taken back when one of them refuses.
#include "store/OrganizationDirectory.h"

#include "common/Clock.h"
#include "common/WorkTracker.h"
#include "store/OrganizationCredentialStore.h"
#include "store/SecretStore.h"
#include "store/Store.h"
#include "support/TestSupport.h"

#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <utility>

namespace {

// Holds one coroutine until the test opens it; the coroutine then goes on at once, inside open().
class Gate {
public:
    // Awaited through a small awaiter that points back here: co_await may work on a copy of what it is given.
    auto passage() {
        struct Awaiter {
            Gate* gate;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> waiting) noexcept { gate->m_waiting = waiting; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }
    void open() { std::exchange(m_waiting, {}).resume(); }

private:
    std::coroutine_handle<> m_waiting;
};

// A keyring that notes each call together with what the store holds right then, and can hold its next call
// of one kind until the test opens the gate, as a slow D-Bus round trip would.
class WatchedKeyring : public SecretStore {
public:
    MemorySecretStore inner;
    std::function<QString()> storeState;
    QStringList log;
    std::optional<MemorySecretStore::Operation> holdNext;
    bool held = false;
    std::optional<QString> refusedWrite; // a write of this text is refused, every time
    Gate gate;

    QCoro::Task<SecretResult> read(QString key) override {
        co_await note(MemorySecretStore::Operation::Read, QStringLiteral("read"));
        co_return co_await inner.read(key);
    }
    QCoro::Task<SecretResult> write(QString key, QString value) override {
        co_await note(MemorySecretStore::Operation::Write, QStringLiteral("write ") + value);
        if (refusedWrite == value)
            co_return SecretResult::failure(QStringLiteral("refused"));
        co_return co_await inner.write(key, value);
    }
    QCoro::Task<SecretResult> remove(QString key) override {
        co_await note(MemorySecretStore::Operation::Remove, QStringLiteral("remove"));
        co_return co_await inner.remove(key);
    }

private:
    QCoro::Task<> note(MemorySecretStore::Operation operation, QString call) {
        log.append(call + QStringLiteral(" | ") + (storeState ? storeState() : QString()));
        if (holdNext == operation) {
            holdNext.reset();
            held = true;
            co_await gate.passage();
            held = false;
        }
    }
};

class OrganizationDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each keyring call is logged with the names of the records the store holds at that moment.
        keyring.storeState = [this] {
            QStringList names;
            for (const Item& item : store->items().value_or(QList<Item>()))
                names.append(item.name);
            return names.join(QLatin1Char(','));
        };
    }
    void TearDown() override { drainWorkInFlight(); }

    AppContext context(bool withKeyring = true) {
        AppContext c;
        c.store = store.get();
        c.secrets = withKeyring ? &keyring : nullptr;
        c.clock = &clock;
        return c;
    }

    Item stored(const QString& name, const QString& legacyKey = {}) {
        Item it;
        it.id = QUuid::createUuid();
        it.name = name;
        it.clientID = QStringLiteral("client-") + name;
        it.teamID = QStringLiteral("team");
        it.keyID = QStringLiteral("key");
        it.privateKeyPEM = legacyKey;
        it.addedDate = clock.now();
        EXPECT_TRUE(store->insertItem(it));
        return it;
    }

    std::optional<QString> keyOf(const QUuid& id) {
        return keyring.inner.value(OrganizationCredentialStore::accountName(id));
    }

    void failStoreStatement(const char* when) {
        QSqlQuery q(store->database());
        ASSERT_TRUE(
            q.exec(QStringLiteral("CREATE TEMP TRIGGER refuse %1 ON Item BEGIN SELECT RAISE(ABORT, 'refused'); END")
                       .arg(QLatin1String(when))));
    }

    // What an edit sheet opened on the organization now is filled from.
    OrganizationSnapshot opened(const Item& org) {
        return {org, OrganizationDirectory::keyDigest(keyOf(org.id).value_or(QString()))};
    }
    OrganizationSnapshot opened(const QUuid& id) { return opened(store->item(id).value()); }

    // The form of a sheet opened on `org`, before the user touches it.
    static OrganizationDraft formOf(const Item& org) {
        return {org.name, org.type, org.clientID, org.teamID, org.keyID, QString()};
    }

    // Runs an edit whose next keyring call of `operation` is held while `meanwhile` runs, as another window
    // acting during a slow D-Bus round trip would.
    OrganizationSaveResult editHolding(OrganizationDirectory& directory, OrganizationSnapshot snapshot,
                                       OrganizationDraft form, MemorySecretStore::Operation operation,
                                       const std::function<void()>& meanwhile) {
        keyring.holdNext = operation;
        std::optional<OrganizationSaveResult> result;
        auto task = [](OrganizationDirectory* d, OrganizationSnapshot s, OrganizationDraft f,
                       std::optional<OrganizationSaveResult>* out) -> QCoro::Task<> {
            *out = co_await d->editOrganization(std::move(s), std::move(f));
        }(&directory, std::move(snapshot), std::move(form), &result);
        EXPECT_TRUE(keyring.held);
        meanwhile();
        keyring.gate.open();
        EXPECT_TRUE(waitUntil([&] { return result.has_value(); }));
        return result.value_or(OrganizationSaveResult{});
    }

    static OrganizationDraft draft(const QString& name, const QString& key) {
        OrganizationDraft d;
        d.name = name;
        d.type = OrgType::School;
        d.clientID = QStringLiteral("  SCHOOLAPI.client-9 ");
        d.teamID = QStringLiteral("team-9\t");
        d.keyID = QStringLiteral(" key-9");
        d.privateKey = key;
        return d;
    }

    std::unique_ptr<Store> store = Store::openInMemory();
    WatchedKeyring keyring;
    ManualClock clock;
};

} // namespace

// The key is safe in the keyring before the record that needs it exists; identifiers are stored trimmed,
// the name as typed, and the record keeps no copy of the key.
TEST_F(OrganizationDirectoryTest, AddingWritesTheKeyBeforeTheRecord) {
    OrganizationDirectory directory(context());
    const OrganizationSaveResult saved = runTask(directory.addOrganization(draft(" Acme ", "\n  PEM-A  \n")));
    ASSERT_FALSE(saved.error.has_value()) << saved.error->toStdString();
    ASSERT_TRUE(saved.organization.has_value());

    EXPECT_EQ(keyring.log, QStringList{"write PEM-A | "});
    const Item added = store->item(saved.organization->id).value();
    EXPECT_EQ(added, *saved.organization);
    EXPECT_EQ(added.name, " Acme ");
    EXPECT_EQ(added.type, OrgType::School);
    EXPECT_EQ(added.clientID, "SCHOOLAPI.client-9");
    EXPECT_EQ(added.teamID, "team-9");
    EXPECT_EQ(added.keyID, "key-9");
    EXPECT_EQ(added.privateKeyPEM, "");
    EXPECT_EQ(added.addedDate, clock.now());
    EXPECT_EQ(keyOf(added.id), "PEM-A");
}

// Whatever refuses, nothing is left behind: no record, and no key that no record will ever use.
TEST_F(OrganizationDirectoryTest, AFailedAddLeavesNeitherRecordNorKey) {
    const struct {
        const char* name;
        bool withKeyring;
        std::optional<QString> writeError;
        const char* storeFailure;
        QString error;
        QStringList calls;
    } cases[] = {
        {"no keyring", false, {}, nullptr, "The keyring is not available.", {}},
        {"keyring refuses the key",
         true,
         QString("The keyring is locked"),
         nullptr,
         "Keyring save failed: The keyring is locked",
         {"write PEM | "}},
        {"store refuses the record",
         true,
         {},
         "BEFORE INSERT",
         "The organization could not be saved to the database.",
         {"write PEM | ", "remove | "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = Store::openInMemory();
        keyring.log.clear();
        if (c.writeError)
            keyring.inner.failNext(MemorySecretStore::Operation::Write, *c.writeError);
        if (c.storeFailure)
            failStoreStatement(c.storeFailure);
        OrganizationDirectory directory(context(c.withKeyring));
        EXPECT_EQ(directory.addUnavailableReason().has_value(), !c.withKeyring);
        const OrganizationSaveResult saved = runTask(directory.addOrganization(draft("Acme", "PEM")));
        EXPECT_EQ(saved.error, c.error);
        EXPECT_FALSE(saved.organization.has_value());
        EXPECT_EQ(store->items()->size(), 0);
        EXPECT_EQ(keyring.inner.count(), 0);
        EXPECT_EQ(keyring.log, c.calls);
    }
}

// A typed key reaches the keyring before any field of the record changes (and the sheet hears of it then);
// a blank one keeps the stored key. The record is re-read, so its legacy key field is left as it stands.
TEST_F(OrganizationDirectoryTest, EditingWritesATypedKeyBeforeTheRecordAndKeepsTheRest) {
    const Item org = stored("Acme", "LEGACY");
    keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "STORED");
    OrganizationDirectory directory(context());
    QStringList namesWhenKeySaved;
    QObject::connect(&directory, &OrganizationDirectory::privateKeySaved, [&](QUuid id) {
        EXPECT_EQ(id, org.id);
        namesWhenKeySaved.append(store->item(org.id)->name);
    });

    // The key ID changes, so the keyring is asked whether the key it belongs to is still the one it was.
    OrganizationSaveResult saved = runTask(directory.editOrganization(opened(org.id), draft("Renamed", " \n")));
    ASSERT_FALSE(saved.error.has_value());
    EXPECT_EQ(keyring.log, QStringList{"read | Acme"});
    EXPECT_EQ(keyOf(org.id), "STORED");
    Item now = store->item(org.id).value();
    EXPECT_EQ(now, *saved.organization);
    EXPECT_EQ(now.name, "Renamed");
    EXPECT_EQ(now.clientID, "SCHOOLAPI.client-9");
    EXPECT_EQ(now.teamID, "team-9");
    EXPECT_EQ(now.keyID, "key-9");
    EXPECT_EQ(now.privateKeyPEM, "LEGACY");

    keyring.log.clear();
    saved = runTask(directory.editOrganization(opened(org.id), draft("Again", "  NEW-KEY\n")));
    ASSERT_FALSE(saved.error.has_value());
    EXPECT_EQ(keyring.log, (QStringList{"read | Renamed", "write NEW-KEY | Renamed"}));
    EXPECT_EQ(namesWhenKeySaved, QStringList{"Renamed"});
    EXPECT_EQ(keyOf(org.id), "NEW-KEY");
    EXPECT_EQ(store->item(org.id)->name, "Again");
}

// Two sheets open on one organization: each save writes only what its own form changed, so a save of the name alone
// leaves the key ID and key another window saved meanwhile, and fields changed one in each window both stay.
TEST_F(OrganizationDirectoryTest, AnEditWritesOnlyWhatItsFormChanged) {
    const Item org = stored("Acme");
    const QString entry = OrganizationCredentialStore::accountName(org.id);
    keyring.inner.put(entry, "KEY-1");
    OrganizationDirectory first(context());
    OrganizationDirectory second(context());
    const OrganizationSnapshot openedFirst = opened(org);

    OrganizationDraft keyed = formOf(org);
    keyed.keyID = QStringLiteral("key-2");
    keyed.teamID = QStringLiteral("team-2");
    keyed.privateKey = QStringLiteral("KEY-2");
    ASSERT_FALSE(runTask(second.editOrganization(opened(org), keyed)).error.has_value());

    keyring.log.clear();
    OrganizationDraft renamed = formOf(org);
    renamed.name = QStringLiteral("Acme Renamed");
    renamed.clientID = QStringLiteral(" client-2 ");
    const OrganizationSaveResult saved = runTask(first.editOrganization(openedFirst, renamed));
    ASSERT_FALSE(saved.error.has_value()) << saved.error->toStdString();
    const Item now = store->item(org.id).value();
    EXPECT_EQ(now, saved.organization);
    EXPECT_EQ(now.name, "Acme Renamed");
    EXPECT_EQ(now.clientID, "client-2");
    EXPECT_EQ(now.teamID, "team-2");
    EXPECT_EQ(now.keyID, "key-2");
    EXPECT_EQ(keyOf(org.id), "KEY-2");
    EXPECT_TRUE(keyring.log.isEmpty()) << "a save that leaves the key ID and key alone never asks the keyring";
}

// A field changed both elsewhere and here, or one of the key ID and key changed elsewhere and the other here, is a
// conflict: nothing is written, record and keyring stay as the other window left them, and no key is written.
TEST_F(OrganizationDirectoryTest, AnEditThatWouldOverwriteAChangeOrPartTheKeyPairWritesNothing) {
    struct Change {
        std::optional<QString> name = {};
        std::optional<QString> keyID = {};
        std::optional<QString> key = {};
    };
    const struct {
        const char* name;
        Change there; // saved by another window after the sheet opened
        Change here;  // typed into the sheet
        QStringList clashes;
    } cases[] = {
        {"the name in both", {"There"}, {"Here"}, {"Name"}},
        {"the name to the same in both", {"Same"}, {"Same"}, {}},
        {"a key typed here, key ID and key replaced there",
         {{}, "key-2", "KEY-2"},
         {{}, {}, "KEY-H"},
         {"Key ID", "Private Key"}},
        {"a key typed here, the key alone replaced there", {{}, {}, "KEY-2"}, {{}, {}, "KEY-H"}, {"Private Key"}},
        {"the key ID alone here, the key replaced there", {{}, {}, "KEY-2"}, {{}, "key-h", {}}, {"Private Key"}},
        {"the key ID in both", {{}, "key-2", {}}, {{}, "key-h", {}}, {"Key ID"}},
        {"both halves here, both there", {{}, "key-2", "KEY-2"}, {{}, "key-h", "KEY-H"}, {"Key ID", "Private Key"}},
        {"both halves here and there alike", {{}, "key-2", "KEY-2"}, {{}, "key-2", "KEY-2"}, {}},
        {"the key ID here, the name there", {"There"}, {{}, "key-h", {}}, {}},
        {"a key typed here, the name there", {"There"}, {{}, {}, "KEY-H"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = Store::openInMemory();
        keyring.inner = MemorySecretStore();
        const Item org = stored("Acme");
        const QString entry = OrganizationCredentialStore::accountName(org.id);
        keyring.inner.put(entry, "KEY-1");
        const OrganizationSnapshot snapshot = opened(org);

        Item there = org;
        there.name = c.there.name.value_or(there.name);
        there.keyID = c.there.keyID.value_or(there.keyID);
        ASSERT_TRUE(store->updateItem(there));
        if (c.there.key)
            keyring.inner.put(entry, *c.there.key);
        OrganizationDraft form = formOf(org);
        form.name = c.here.name.value_or(form.name);
        form.keyID = c.here.keyID.value_or(form.keyID);
        form.privateKey = c.here.key.value_or(QString());

        keyring.log.clear();
        OrganizationDirectory directory(context());
        const OrganizationSaveResult saved = runTask(directory.editOrganization(snapshot, form));
        if (c.clashes.isEmpty()) {
            ASSERT_FALSE(saved.error.has_value()) << saved.error->toStdString();
            EXPECT_EQ(store->item(org.id)->name, c.here.name.value_or(there.name));
            EXPECT_EQ(store->item(org.id)->keyID, c.here.keyID.value_or(there.keyID));
            EXPECT_EQ(keyOf(org.id), c.here.key.value_or(c.there.key.value_or("KEY-1")));
            continue;
        }
        EXPECT_TRUE(saved.conflict);
        EXPECT_EQ(saved.error, OrganizationDirectory::changedElsewhereText("Acme", c.clashes));
        EXPECT_FALSE(saved.organization.has_value());
        EXPECT_EQ(store->item(org.id), there);
        EXPECT_EQ(keyOf(org.id), c.there.key.value_or("KEY-1"));
        EXPECT_TRUE(keyring.log.filter(QStringLiteral("write")).isEmpty()) << keyring.log.join('\n').toStdString();
    }
}

// The other window saves while this edit's key is on its way to the keyring: the key goes back to the one the
// record's key ID belongs to, and nothing else is written.
TEST_F(OrganizationDirectoryTest, AKeyIDChangedElsewhereWhileTheKeyIsWrittenTakesTheKeyBack) {
    const Item org = stored("Acme");
    keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "KEY-1");
    OrganizationDirectory directory(context());
    OrganizationDraft form = formOf(org);
    form.name = QStringLiteral("Acme Renamed");
    form.privateKey = QStringLiteral("KEY-H");
    Item there = org;
    there.keyID = QStringLiteral("key-2");
    const OrganizationSaveResult saved = editHolding(directory, opened(org), form, MemorySecretStore::Operation::Write,
                                                     [&] { ASSERT_TRUE(store->updateItem(there)); });
    EXPECT_TRUE(saved.conflict);
    EXPECT_EQ(saved.error, OrganizationDirectory::changedElsewhereText("Acme", {"Key ID"}));
    EXPECT_FALSE(saved.keyLeft.has_value());
    EXPECT_EQ(store->item(org.id), there);
    EXPECT_EQ(keyOf(org.id), "KEY-1");
    EXPECT_EQ(keyring.log, (QStringList{"read | Acme", "write KEY-H | Acme", "write KEY-1 | Acme"}));
}

// A key ID changed alone is saved only while the keyring can vouch that the key it belongs to is still the one
// the sheet opened with; a key typed with it makes the pair whole on its own.
TEST_F(OrganizationDirectoryTest, AKeyIDAloneIsSavedOnlyWhenTheKeyringCanTellItsKeyWasNotReplaced) {
    const struct {
        const char* name;
        bool knownWhenOpened;
        bool lockedNow;
        QString key;
        std::optional<QString> error;
    } cases[] = {
        {"keyring unread when the sheet opened",
         false,
         false,
         {},
         "The key ID was not saved: the keyring could not be read when this sheet was opened, so it cannot be told "
         "whether the organization's private key was replaced since.\n\nClose this sheet and open it again to "
         "change the key ID."},
        {"keyring locked at Save",
         true,
         true,
         {},
         "The key ID was not saved: the keyring could not be read to check that the organization's private key was "
         "not replaced meanwhile. The keyring is locked. Unlock it and try again."},
        {"a key typed with it", false, false, "KEY-H", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item org = stored("Acme");
        keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "KEY-1");
        OrganizationSnapshot snapshot = opened(org);
        if (!c.knownWhenOpened)
            snapshot.keyDigest.reset();
        if (c.lockedNow)
            keyring.inner.failNext(MemorySecretStore::Operation::Read, SecretResult::locked());
        OrganizationDraft form = formOf(org);
        form.keyID = QStringLiteral("key-h");
        form.privateKey = c.key;
        OrganizationDirectory directory(context());
        const OrganizationSaveResult saved = runTask(directory.editOrganization(snapshot, form));
        EXPECT_EQ(saved.error, c.error);
        EXPECT_EQ(store->item(org.id)->keyID, c.error ? QStringLiteral("key") : QStringLiteral("key-h"));
    }
}

// What the keyring says with a key it wrote (an older copy left elsewhere) is passed on, and the save stands: the
// record gets the key ID that belongs to the key now in the keyring.
TEST_F(OrganizationDirectoryTest, AWarningWithAWrittenKeyDoesNotUndoTheSave) {
    const Item org = stored("Acme");
    keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "KEY-1");
    const QString warning =
        QStringLiteral("The key was written, but the keyring still holds an older copy of it elsewhere.");
    keyring.inner.warnNextWrite(warning);
    OrganizationDirectory directory(context());
    OrganizationDraft form = formOf(org);
    form.keyID = QStringLiteral("key-2");
    form.privateKey = QStringLiteral("KEY-2");
    const OrganizationSaveResult saved = runTask(directory.editOrganization(opened(org), form));
    EXPECT_FALSE(saved.error.has_value());
    EXPECT_EQ(saved.warning, warning);
    EXPECT_EQ(store->item(org.id)->keyID, "key-2");
    EXPECT_EQ(keyOf(org.id), "KEY-2");
}

// A failed edit leaves the record and its key the pair they were: a key the record cannot follow goes back to the
// one it replaced, and an organization deleted meanwhile gets no key at all.
TEST_F(OrganizationDirectoryTest, AFailedEditSaysWhyAndLeavesTheRecordAndItsKeyAPair) {
    const struct {
        const char* name;
        bool deleted;
        std::optional<QString> writeError;
        const char* storeFailure;
        QString error;
        QStringList calls;
    } cases[] = {
        // The key write is refused: nothing of the record changes, the stored key stays.
        {"keyring refuses",
         false,
         QString("refused"),
         nullptr,
         "Keyring save failed: refused",
         {"read | Acme", "write NEW | Acme"}},
        // The record cannot follow the new key, so the key goes back to the one its key ID belongs to.
        {"store refuses",
         false,
         {},
         "BEFORE UPDATE",
         "The organization could not be saved to the database.",
         {"read | Acme", "write NEW | Acme", "write STORED | Acme"}},
        // Deleted from another window before Save: nothing is written at all.
        {"deleted meanwhile", true, {}, nullptr, "The organization no longer exists.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = Store::openInMemory();
        keyring.inner = MemorySecretStore();
        keyring.log.clear();
        const Item org = stored("Acme");
        keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "STORED");
        const OrganizationSnapshot snapshot = opened(org);
        if (c.deleted) {
            ASSERT_TRUE(store->deleteOrganization(org.id));
        }
        if (c.writeError)
            keyring.inner.failNext(MemorySecretStore::Operation::Write, *c.writeError);
        if (c.storeFailure)
            failStoreStatement(c.storeFailure);
        OrganizationDirectory directory(context());
        const OrganizationSaveResult saved = runTask(directory.editOrganization(snapshot, draft("Other", "NEW")));
        EXPECT_EQ(saved.error, c.error);
        EXPECT_FALSE(saved.conflict);
        EXPECT_FALSE(saved.organization.has_value());
        EXPECT_FALSE(saved.keyLeft.has_value());
        EXPECT_EQ(keyOf(org.id), "STORED");
        EXPECT_EQ(keyring.log, c.calls);
        if (!c.deleted) {
            EXPECT_EQ(store->item(org.id), org);
        }
    }

    // Without a keyring a typed key cannot be kept, and then the record is not touched either.
    const Item org = stored("Keyless");
    OrganizationDirectory keyless(context(false));
    EXPECT_EQ(keyless.editUnavailableReason(), std::nullopt);
    EXPECT_EQ(runTask(keyless.editOrganization(opened(org), draft("Other", "NEW"))).error,
              "The keyring is not available.");
    EXPECT_EQ(store->item(org.id)->name, "Keyless");
    EXPECT_EQ(runTask(keyless.editOrganization(opened(org), draft("Other", ""))).organization->name, "Other");
}

// A key written for a record that was then not saved is taken back; when the keyring refuses that too, the
// caller hears which entry stays and how to remove it by hand, named as a removal names it, besides why nothing
// was saved. There is nothing to try again: a locked keyring is to be unlocked and the entry removed.
TEST_F(OrganizationDirectoryTest, AKeyThatCannotBeTakenBackIsNamed) {
    const QString lockedLeft = QString::fromUtf8(
        "%1, but its private key could not be removed from the keyring, which is locked.\n\nThe key is still stored "
        "there as \u201C%2\u201D of \u201Corg.pelloran.Pelloran\u201D. Unlock the keyring, then remove that entry "
        "with your desktop's keyring manager.");
    const QString left = QString::fromUtf8(
        "%1, but its private key could not be removed from the keyring: %2\n\nThe key is still stored there as "
        "\u201C%3\u201D of \u201Corg.pelloran.Pelloran\u201D. Remove that entry with your desktop's keyring "
        "manager.");

    // Adding: the store refuses the record.
    failStoreStatement("BEFORE INSERT");
    keyring.inner.failNext(MemorySecretStore::Operation::Remove, SecretResult::locked());
    OrganizationDirectory directory(context());
    const OrganizationSaveResult added = runTask(directory.addOrganization(draft("Acme <b>", "PEM")));
    EXPECT_EQ(added.error, "The organization could not be saved to the database.");
    ASSERT_EQ(keyring.inner.count(), 1);
    const QString entry = keyring.inner.keys().first();
    EXPECT_EQ(added.keyLeft,
              lockedLeft.arg(QString::fromUtf8("\u201CAcme <b>\u201D was not saved to the database"), entry));
    EXPECT_EQ(store->items()->size(), 0);

    // Editing: the organization was deleted from another window while its new key was written.
    QSqlQuery(store->database()).exec(QStringLiteral("DROP TRIGGER refuse"));
    const Item org = stored("Globex");
    keyring.inner.failNext(MemorySecretStore::Operation::Remove, QStringLiteral("No such interface"));
    const OrganizationSaveResult edited =
        editHolding(directory, opened(org), draft("Globex 2", "NEW"), MemorySecretStore::Operation::Write,
                    [&] { ASSERT_TRUE(store->deleteOrganization(org.id)); });
    EXPECT_EQ(edited.error, "The organization no longer exists.");
    EXPECT_EQ(keyOf(org.id), "NEW");
    EXPECT_EQ(edited.keyLeft,
              left.arg(QString::fromUtf8("\u201CGlobex 2\u201D was deleted meanwhile"),
                       QStringLiteral("No such interface"), OrganizationCredentialStore::accountName(org.id)));

    // A take-back that works leaves nothing to report.
    const Item other = stored("Initech");
    const OrganizationSaveResult clean =
        editHolding(directory, opened(other), draft("Initech", "NEW"), MemorySecretStore::Operation::Write,
                    [&] { ASSERT_TRUE(store->deleteOrganization(other.id)); });
    EXPECT_EQ(clean.error, "The organization no longer exists.");
    EXPECT_FALSE(clean.keyLeft.has_value());
    EXPECT_EQ(keyOf(other.id), std::nullopt);

    // Editing: the store refuses the record, and the keyring refuses the key the new one replaced: the record keeps
    // its key ID while the keyring keeps the new key, and the user hears so. The form then knows the new key as the
    // organization's, so saving again writes the key ID to go with it.
    const Item initech = stored("Initech");
    keyring.inner.put(OrganizationCredentialStore::accountName(initech.id), "OLD");
    const OrganizationSnapshot snapshot = opened(initech);
    failStoreStatement("BEFORE UPDATE");
    keyring.refusedWrite = QStringLiteral("OLD");
    const OrganizationSaveResult split = runTask(directory.editOrganization(snapshot, draft("Initech", "NEW")));
    EXPECT_EQ(split.error, "The organization could not be saved to the database.");
    EXPECT_EQ(split.keyLeft,
              QString::fromUtf8("\u201CInitech\u201D was not saved to the database, and its previous private key "
                                "could not be put back. Keyring save failed: refused\n\nThe keyring now holds the new "
                                "key, which does not belong to the organization's key ID, so connecting will fail "
                                "until a key ID and its key are saved together again."));
    EXPECT_EQ(keyOf(initech.id), "NEW");
    EXPECT_EQ(split.keyDigest, OrganizationDirectory::keyDigest(QStringLiteral("NEW")));
    QSqlQuery(store->database()).exec(QStringLiteral("DROP TRIGGER refuse"));
    const OrganizationSaveResult again =
        runTask(directory.editOrganization({initech, split.keyDigest}, draft("Initech", "NEW")));
    EXPECT_FALSE(again.error.has_value()) << again.error->toStdString();
    EXPECT_EQ(store->item(initech.id)->keyID, "key-9");
}

// The store rows go first; the owner then forgets the organization's settings while the key is still in the
// keyring; the key goes last.
TEST_F(OrganizationDirectoryTest, RemovalTakesTheRecordsThenTellsTheOwnerThenTakesTheKey) {
    const Item a = stored("Alpha");
    const Item b = stored("Bravo");
    keyring.inner.put(OrganizationCredentialStore::accountName(a.id), "KEY-A");
    keyring.inner.put(OrganizationCredentialStore::accountName(b.id), "KEY-B");
    OrganizationDirectory directory(context());
    QList<std::optional<QList<Item>>> told;
    const OrganizationRemoval removal =
        runTask(directory.removeOrganization(a, [&](std::optional<QList<Item>> remaining) {
            EXPECT_EQ(keyOf(a.id), "KEY-A");
            told.append(remaining);
        }));
    EXPECT_TRUE(removal.recordRemoved);
    EXPECT_FALSE(removal.error.has_value());
    EXPECT_FALSE(removal.keyLeft.has_value());
    EXPECT_EQ(told, (QList<std::optional<QList<Item>>>{QList<Item>{b}}));
    EXPECT_EQ(keyring.log, QStringList{"remove | Bravo"});
    EXPECT_EQ(keyOf(a.id), std::nullopt);
    EXPECT_EQ(keyOf(b.id), "KEY-B");
}

TEST_F(OrganizationDirectoryTest, AFailedRemovalNamesWhatWasLeft) {
    // The store refuses: nothing is deleted, the key stays and nobody is told to forget anything.
    const Item a = stored("Alpha <b>");
    keyring.inner.put(OrganizationCredentialStore::accountName(a.id), "KEY-A");
    OrganizationDirectory directory(context());
    bool told = false;
    failStoreStatement("BEFORE DELETE");
    OrganizationRemoval removal =
        runTask(directory.removeOrganization(a, [&](std::optional<QList<Item>>) { told = true; }));
    EXPECT_FALSE(removal.recordRemoved);
    EXPECT_EQ(removal.error,
              QString::fromUtf8("\u201CAlpha <b>\u201D could not be removed from the database. Nothing was deleted."));
    EXPECT_FALSE(told);
    EXPECT_TRUE(store->item(a.id).has_value());
    EXPECT_EQ(keyOf(a.id), "KEY-A");
    EXPECT_TRUE(keyring.log.isEmpty());

    // The keyring refuses after the records went: the entry left behind is named, service and all.
    QSqlQuery(store->database()).exec(QStringLiteral("DROP TRIGGER refuse"));
    keyring.inner.failNext(MemorySecretStore::Operation::Remove, SecretResult::locked());
    removal = runTask(directory.removeOrganization(a));
    EXPECT_TRUE(removal.recordRemoved);
    EXPECT_FALSE(removal.error.has_value());
    EXPECT_FALSE(store->item(a.id).has_value());
    EXPECT_EQ(keyOf(a.id), "KEY-A");
    EXPECT_EQ(removal.keyLeft,
              QString::fromUtf8("\u201CAlpha <b>\u201D was deleted, but its private key could not be removed from the "
                                "keyring, which is locked.\n\nThe key is still stored there as \u201C%1\u201D of "
                                "\u201Corg.pelloran.Pelloran\u201D. Unlock the keyring, then remove that entry with "
                                "your desktop's keyring manager.")
                  .arg(OrganizationCredentialStore::accountName(a.id)));

    // Only a keyring that answered can be said to hold the key still; one that could not be reached, or could
    // not say what its removal did, may hold it.
    const struct {
        SecretResult failure;
        QString stored;
    } cases[] = {
        {SecretResult::failure(QStringLiteral("No such interface")), QStringLiteral("The key is still stored")},
        {SecretResult::failure(QStringLiteral("The keyring still holds the entry after removing it.")),
         QStringLiteral("The key is still stored")},
        {SecretResult::unavailable(), QStringLiteral("The key may still be stored")},
        {SecretResult::failure(SecretResult::removalUncheckedText()), QStringLiteral("The key may still be stored")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.error.toStdString());
        const Item b = stored("Bravo");
        keyring.inner.failNext(MemorySecretStore::Operation::Remove, c.failure);
        removal = runTask(directory.removeOrganization(b));
        EXPECT_EQ(removal.keyLeft,
                  QString::fromUtf8("\u201CBravo\u201D was deleted, but its private key could not be removed from the "
                                    "keyring: %1\n\n%2 there as \u201C%3\u201D of \u201Corg.pelloran.Pelloran\u201D. "
                                    "Remove that entry with your desktop's keyring manager.")
                      .arg(c.failure.error, c.stored, OrganizationCredentialStore::accountName(b.id)));
    }
}

// A window may close while the keyring still works on a removal: the key goes all the same, and the process
// counts that work until it has ended.
TEST_F(OrganizationDirectoryTest, AKeyRemovalOutlivesItsDirectoryAndIsCountedMeanwhile) {
    const Item a = stored("Alpha");
    keyring.inner.put(OrganizationCredentialStore::accountName(a.id), "KEY-A");
    auto* directory = new OrganizationDirectory(context());
    keyring.holdNext = MemorySecretStore::Operation::Remove;
    const int before = WorkTracker::process().outstanding();
    std::optional<OrganizationRemoval> removal;
    auto task = [](OrganizationDirectory* d, Item org, std::optional<OrganizationRemoval>* out) -> QCoro::Task<> {
        *out = co_await d->removeOrganization(org);
    }(directory, a, &removal);
    ASSERT_TRUE(keyring.held);
    EXPECT_FALSE(store->item(a.id).has_value());
    EXPECT_EQ(WorkTracker::process().outstanding(), before + 1);

    delete directory;
    keyring.gate.open();
    ASSERT_TRUE(waitUntil([&] { return removal.has_value(); }));
    EXPECT_EQ(keyOf(a.id), std::nullopt);
    EXPECT_FALSE(removal->keyLeft.has_value());
    EXPECT_EQ(WorkTracker::process().outstanding(), before);
}

// Keys still held in records move into the keyring one after another; a directory that goes stops the rest.
TEST_F(OrganizationDirectoryTest, LegacyKeysMoveOneByOneUntilTheDirectoryGoes) {
    const Item a = stored("Alpha", " KEY-A\n");
    const Item none = stored("Keyless");
    const Item b = stored("Bravo", "KEY-B");
    auto directory = std::make_unique<OrganizationDirectory>(context());
    runTask(directory->moveLegacyKeys({a, none, b}));
    EXPECT_EQ(keyOf(a.id), "KEY-A");
    EXPECT_EQ(keyOf(b.id), "KEY-B");
    EXPECT_EQ(keyOf(none.id), std::nullopt);
    EXPECT_EQ(store->item(a.id)->privateKeyPEM, "");
    EXPECT_EQ(store->item(b.id)->privateKeyPEM, "");

    const Item c = stored("Charlie", "KEY-C");
    const Item d = stored("Delta", "KEY-D");
    keyring.log.clear();
    keyring.holdNext = MemorySecretStore::Operation::Read;
    bool finished = false;
    auto task = [](OrganizationDirectory* dir, QList<Item> items, bool* done) -> QCoro::Task<> {
        co_await dir->moveLegacyKeys(items);
        *done = true;
    }(directory.get(), {c, d}, &finished);
    ASSERT_TRUE(keyring.held);
    directory.reset();
    keyring.gate.open();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_EQ(keyOf(c.id), "KEY-C");
    EXPECT_EQ(keyOf(d.id), std::nullopt);
    EXPECT_EQ(store->item(d.id)->privateKeyPEM, "KEY-D");
}
