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
    Gate gate;

    QCoro::Task<SecretResult> read(QString key) override {
        co_await note(MemorySecretStore::Operation::Read, QStringLiteral("read"));
        co_return co_await inner.read(key);
    }
    QCoro::Task<SecretResult> write(QString key, QString value) override {
        co_await note(MemorySecretStore::Operation::Write, QStringLiteral("write ") + value);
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

    OrganizationSaveResult saved = runTask(directory.editOrganization(org.id, draft("Renamed", " \n")));
    ASSERT_FALSE(saved.error.has_value());
    EXPECT_TRUE(keyring.log.isEmpty());
    EXPECT_EQ(keyOf(org.id), "STORED");
    Item now = store->item(org.id).value();
    EXPECT_EQ(now, *saved.organization);
    EXPECT_EQ(now.name, "Renamed");
    EXPECT_EQ(now.clientID, "SCHOOLAPI.client-9");
    EXPECT_EQ(now.teamID, "team-9");
    EXPECT_EQ(now.keyID, "key-9");
    EXPECT_EQ(now.privateKeyPEM, "LEGACY");

    saved = runTask(directory.editOrganization(org.id, draft("Again", "  NEW-KEY\n")));
    ASSERT_FALSE(saved.error.has_value());
    EXPECT_EQ(keyring.log, QStringList{"write NEW-KEY | Renamed"});
    EXPECT_EQ(namesWhenKeySaved, QStringList{"Renamed"});
    EXPECT_EQ(keyOf(org.id), "NEW-KEY");
    EXPECT_EQ(store->item(org.id)->name, "Again");
}

TEST_F(OrganizationDirectoryTest, AFailedEditSaysWhyAndTakesBackOnlyAKeyNoRecordUses) {
    const struct {
        const char* name;
        bool deleted;
        std::optional<QString> writeError;
        const char* storeFailure;
        QString error;
        std::optional<QString> keyAfter;
        QStringList calls;
    } cases[] = {
        // The key write is refused: nothing of the record changes, the stored key stays.
        {"keyring refuses",
         false,
         QString("refused"),
         nullptr,
         "Keyring save failed: refused",
         "STORED",
         {"write NEW | Acme"}},
        // The new key is the organization's now even though the record could not follow.
        {"store refuses",
         false,
         {},
         "BEFORE UPDATE",
         "The organization could not be saved to the database.",
         "NEW",
         {"write NEW | Acme"}},
        // Deleted from another window meanwhile: the key just written belongs to nobody.
        {"deleted meanwhile",
         true,
         {},
         nullptr,
         "The organization no longer exists.",
         std::nullopt,
         {"write NEW | ", "remove | "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = Store::openInMemory();
        keyring.inner = MemorySecretStore();
        keyring.log.clear();
        const Item org = stored("Acme");
        keyring.inner.put(OrganizationCredentialStore::accountName(org.id), "STORED");
        if (c.deleted) {
            ASSERT_TRUE(store->deleteOrganization(org.id));
        }
        if (c.writeError)
            keyring.inner.failNext(MemorySecretStore::Operation::Write, *c.writeError);
        if (c.storeFailure)
            failStoreStatement(c.storeFailure);
        OrganizationDirectory directory(context());
        const OrganizationSaveResult saved = runTask(directory.editOrganization(org.id, draft("Other", "NEW")));
        EXPECT_EQ(saved.error, c.error);
        EXPECT_FALSE(saved.organization.has_value());
        EXPECT_EQ(keyOf(org.id), c.keyAfter);
        EXPECT_EQ(keyring.log, c.calls);
        if (!c.deleted) {
            EXPECT_EQ(store->item(org.id)->name, "Acme");
        }
    }

    // Without a keyring a typed key cannot be kept, and then the record is not touched either.
    const Item org = stored("Keyless");
    OrganizationDirectory keyless(context(false));
    EXPECT_EQ(keyless.editUnavailableReason(), std::nullopt);
    EXPECT_EQ(runTask(keyless.editOrganization(org.id, draft("Other", "NEW"))).error, "The keyring is not available.");
    EXPECT_EQ(store->item(org.id)->name, "Keyless");
    EXPECT_EQ(runTask(keyless.editOrganization(org.id, draft("Other", ""))).organization->name, "Other");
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
    ASSERT_TRUE(store->deleteOrganization(org.id));
    keyring.inner.failNext(MemorySecretStore::Operation::Remove, QStringLiteral("No such interface"));
    const OrganizationSaveResult edited = runTask(directory.editOrganization(org.id, draft("Globex 2", "NEW")));
    EXPECT_EQ(edited.error, "The organization no longer exists.");
    EXPECT_EQ(keyOf(org.id), "NEW");
    EXPECT_EQ(edited.keyLeft,
              left.arg(QString::fromUtf8("\u201CGlobex 2\u201D was deleted meanwhile"),
                       QStringLiteral("No such interface"), OrganizationCredentialStore::accountName(org.id)));

    // A take-back that works leaves nothing to report.
    const Item other = stored("Initech");
    ASSERT_TRUE(store->deleteOrganization(other.id));
    const OrganizationSaveResult clean = runTask(directory.editOrganization(other.id, draft("Initech", "NEW")));
    EXPECT_EQ(clean.error, "The organization no longer exists.");
    EXPECT_FALSE(clean.keyLeft.has_value());
    EXPECT_EQ(keyOf(other.id), std::nullopt);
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
