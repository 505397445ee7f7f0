#include "store/MigrationPlan.h"
#include "store/Store.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

namespace {

const SchemaVersion kV100{1, 0, 0};
const SchemaVersion kV110{1, 1, 0};
const SchemaVersion kV120{1, 2, 0};

// What a store file holds, read on a connection of its own (a plan that does not list the file's schema
// could not open it): the schema version, the organizations' names and the rows of the table the stages
// below add.
struct Contents {
    QString version;
    QStringList organizations;
    std::optional<QStringList> notes; // none: there is no such table
    bool operator==(const Contents&) const = default;
};

void PrintTo(const Contents& c, std::ostream* os) {
    *os << c.version.toStdString() << " [" << c.organizations.join(',').toStdString() << "] "
        << (c.notes ? "[" + c.notes->join(',').toStdString() + "]" : std::string("no notes"));
}

QStringList column(QSqlDatabase& db, const QString& sql) {
    QStringList out;
    QSqlQuery q(db);
    if (!q.exec(sql))
        return {QStringLiteral("error: ") + q.lastError().text()};
    while (q.next())
        out << q.value(0).toString();
    return out;
}

Contents contentsOf(const QString& path) {
    Contents c;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        c.version = column(db, QStringLiteral("SELECT value FROM Meta WHERE key = 'schemaVersion'")).value(0);
        c.organizations = column(db, QStringLiteral("SELECT name FROM Item ORDER BY rowid"));
        if (!column(db, QStringLiteral("SELECT name FROM sqlite_master WHERE name = 'Note'")).isEmpty())
            c.notes = column(db, QStringLiteral("SELECT body FROM Note ORDER BY rowid"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    return c;
}

// A stage that notes that it ran, then runs its statements; `reason` set makes it fail after them (an
// empty one: without saying why).
MigrationStage stage(SchemaVersion from, SchemaVersion to, QStringList statements, QStringList* ran,
                     std::optional<QString> reason = std::nullopt) {
    return {from, to, [=](QSqlDatabase& db, QString* error) {
                ran->append(from.text() + QLatin1Char('>') + to.text());
                for (const QString& sql : statements) {
                    QSqlQuery q(db);
                    if (!q.exec(sql)) {
                        *error = q.lastError().text();
                        return false;
                    }
                }
                if (reason) {
                    *error = *reason;
                    return false;
                }
                return true;
            }};
}

// The program's plan with two schemas more: 1.1.0 adds a table of notes made from the organizations' names,
// 1.2.0 writes them in capitals, which needs the table 1.1.0 made.
MigrationPlan planWith(QList<MigrationStage> stages) {
    MigrationPlan plan = MigrationPlan::standard();
    plan.schemas = {kV100, kV110, kV120};
    plan.stages = std::move(stages);
    plan.currentTables << QStringLiteral("Note");
    return plan;
}

MigrationStage addNotes(QStringList* ran) {
    return stage(kV100, kV110,
                 {QStringLiteral("CREATE TABLE Note (body TEXT NOT NULL)"),
                  QStringLiteral("INSERT INTO Note (body) SELECT name FROM Item ORDER BY rowid")},
                 ran);
}

MigrationStage capitalizeNotes(QStringList* ran) {
    return stage(kV110, kV120, {QStringLiteral("UPDATE Note SET body = upper(body)")}, ran);
}

class MigrationTest : public ::testing::Test {
protected:
    // A store file of the program's schema 1.0.0 with two organizations.
    QString makeStoreFile() {
        const QString path = QDir(makeScratchFolder()).filePath(QStringLiteral("default.store"));
        auto store = Store::openFile(path);
        EXPECT_TRUE(store);
        if (!store)
            return path;
        for (const char* name : {"Acme", "Beta"}) {
            Item it;
            it.id = QUuid::createUuid();
            it.name = QString::fromLatin1(name);
            it.clientID = QStringLiteral("BUSINESSAPI.") + it.name;
            it.teamID = QStringLiteral("TEAM");
            it.keyID = QStringLiteral("KEY");
            it.addedDate = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL, Qt::UTC);
            EXPECT_TRUE(store->insertItem(it));
        }
        return path;
    }
};

} // namespace

// The walk goes from the stored schema through every stage to the current one, each stage once and in the
// order the schemas follow each other (not the order the plan happens to list them), in one step that keeps
// every row; a store already current is left alone.
TEST_F(MigrationTest, TwoStagesRunInTheirOrderOnceAndKeepTheRows) {
    const struct {
        const char* name;
        bool listedBackwards;
    } cases[] = {{"stages listed in order", false}, {"stages listed the other way round", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = makeStoreFile();
        QStringList ran;
        QList<MigrationStage> stages{addNotes(&ran), capitalizeNotes(&ran)};
        if (c.listedBackwards)
            std::reverse(stages.begin(), stages.end());
        const MigrationPlan plan = planWith(stages);
        QString error;
        {
            auto store = Store::openFile(path, &error, plan);
            ASSERT_TRUE(store) << error.toStdString();
            EXPECT_EQ(ran, (QStringList{QStringLiteral("1.0.0>1.1.0"), QStringLiteral("1.1.0>1.2.0")}));
            ASSERT_TRUE(store->items());
            EXPECT_EQ(store->items()->size(), 2);
        }
        EXPECT_EQ(contentsOf(path), (Contents{QStringLiteral("1.2.0"),
                                              {QStringLiteral("Acme"), QStringLiteral("Beta")},
                                              QStringList{QStringLiteral("ACME"), QStringLiteral("BETA")}}));
        // Opened again: nothing left to do.
        ran.clear();
        EXPECT_TRUE(Store::openFile(path, &error, plan)) << error.toStdString();
        EXPECT_TRUE(ran.isEmpty());
    }
}

// A stage that fails, or a walk that cannot reach the current schema, leaves the store exactly as it was:
// the stages that did run are undone, and the program's own plan still opens it.
TEST_F(MigrationTest, AFailingOrDeadEndWalkLeavesTheStoreAsItWas) {
    const QString renameAll = QStringLiteral("UPDATE Item SET name = 'renamed'");
    // The message names the schema the walk stopped at, which is the stored one only when no stage ran.
    const QString noWayFrom100 = QStringLiteral("no migration leads from schema 1.0.0 to 1.2.0");
    const QString noWayFrom110 = QStringLiteral("no migration leads from schema 1.1.0 to 1.2.0");
    struct Case {
        const char* name;
        std::function<QList<MigrationStage>(QStringList*)> stages;
        QString storedVersion; // written over 1.0.0 when set
        QStringList ran;
        QString error;
    };
    const Case cases[] = {
        {"the second stage fails after changing rows",
         [&](QStringList* ran) {
             return QList<MigrationStage>{addNotes(ran),
                                          stage(kV110, kV120, {renameAll}, ran, QStringLiteral("refused by the test"))};
         },
         {},
         {"1.0.0>1.1.0", "1.1.0>1.2.0"},
         QStringLiteral("the migration from schema 1.1.0 to 1.2.0 failed: refused by the test")},
        {"a stage fails without saying why",
         [&](QStringList* ran) {
             return QList<MigrationStage>{stage(kV100, kV110, {renameAll}, ran, QString()), capitalizeNotes(ran)};
         },
         {},
         {"1.0.0>1.1.0"},
         QStringLiteral("the migration from schema 1.0.0 to 1.1.0 failed")},
        {"a statement of a stage fails",
         [&](QStringList* ran) {
             return QList<MigrationStage>{
                 stage(kV100, kV110, {renameAll, QStringLiteral("INSERT INTO NoSuchTable VALUES (1)")}, ran),
                 capitalizeNotes(ran)};
         },
         {},
         {"1.0.0>1.1.0"},
         QStringLiteral("the migration from schema 1.0.0 to 1.1.0 failed: no such table: NoSuchTable Unable to execute "
                        "statement")},
        {"no stage leads on from 1.1.0",
         [&](QStringList* ran) { return QList<MigrationStage>{addNotes(ran)}; },
         {},
         {"1.0.0>1.1.0"},
         noWayFrom110},
        {"no stage leads from the stored schema",
         [&](QStringList* ran) { return QList<MigrationStage>{capitalizeNotes(ran)}; },
         {},
         {},
         noWayFrom100},
        {"a stage leads back",
         [&](QStringList* ran) {
             return QList<MigrationStage>{addNotes(ran), stage(kV110, kV100, {renameAll}, ran)};
         },
         {},
         {"1.0.0>1.1.0"},
         noWayFrom110},
        {"a stored schema the plan does not list",
         [&](QStringList* ran) {
             return QList<MigrationStage>{addNotes(ran), capitalizeNotes(ran)};
         },
         QStringLiteral("0.9.0"),
         {},
         QStringLiteral("the store has schema version 0.9.0, which this version of Pelloran cannot open")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = makeStoreFile();
        if (!c.storedVersion.isEmpty()) {
            auto store = Store::openFile(path);
            ASSERT_TRUE(store);
            QSqlQuery q(store->database());
            q.prepare(QStringLiteral("UPDATE Meta SET value = ? WHERE key = 'schemaVersion'"));
            q.addBindValue(c.storedVersion);
            ASSERT_TRUE(q.exec());
        }
        const Contents before = contentsOf(path);
        ASSERT_FALSE(before.notes);
        QStringList ran;
        QString error;
        EXPECT_FALSE(Store::openFile(path, &error, planWith(c.stages(&ran))));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(contentsOf(path), before);
        if (c.storedVersion.isEmpty()) {
            auto store = Store::openFile(path, &error);
            ASSERT_TRUE(store) << error.toStdString();
            EXPECT_EQ(store->items()->size(), 2);
        }
    }
}
