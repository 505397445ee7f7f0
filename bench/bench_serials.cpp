// The bulk sheet's serial editor at the sizes a large paste brings: a keystroke at the end of 1 MB of
// serials and a 10 MB paste, each through the real editor with its live count, and the whole-text parse
// the run itself still does once.
#include "BenchMain.h"
#include "operations/BulkAssignment.h"
#include "operations/SerialNumbers.h"
#include "ui/operations/BulkAssignSheet.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace {

// About 13 bytes a line, as a column of serial numbers pasted from a spreadsheet.
QString serialText(qsizetype bytes) {
    QString text;
    text.reserve(bytes + 16);
    for (int i = 0; text.size() < bytes; ++i)
        text += QStringLiteral("C02X%1\n").arg(i, 8, 10, QLatin1Char('0'));
    return text;
}

std::unique_ptr<BulkAssignSheet> makeSheet() {
    auto* model = new BulkAssignmentModel(AppContext{}, Item{}, {}, {}, [](QStringList) {});
    return std::make_unique<BulkAssignSheet>(model);
}

void BM_ParseWholeText(benchmark::State& state) {
    const QString text = serialText(state.range(0) << 20);
    qsizetype count = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(count = parseSerialNumbers(text).size());
    state.counters["serials"] = double(count);
}

// One keystroke at the end of a long paste: a character typed, then taken back, in turns.
void BM_KeystrokeInEditor(benchmark::State& state) {
    auto sheet = makeSheet();
    QApplication::clipboard()->setText(serialText(state.range(0) << 20));
    sheet->serialEditor()->paste();
    QTextCursor cursor(sheet->serialEditor()->document());
    cursor.movePosition(QTextCursor::End);
    bool typed = false;
    for (auto _ : state) {
        if (typed)
            cursor.deletePreviousChar();
        else
            cursor.insertText(QStringLiteral("X"));
        typed = !typed;
    }
    state.counters["found"] = double(sheet->model()->parsedSerialCount());
}

// A paste from the clipboard into the empty editor, until the count beneath it is up to date.
void BM_PasteIntoEditor(benchmark::State& state) {
    QApplication::clipboard()->setText(serialText(state.range(0) << 20));
    qsizetype found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto sheet = makeSheet();
        state.ResumeTiming();
        sheet->serialEditor()->paste();
        found = sheet->model()->parsedSerialCount();
        state.PauseTiming();
        sheet.reset();
        state.ResumeTiming();
    }
    state.counters["found"] = double(found);
}

} // namespace

BENCHMARK(BM_ParseWholeText)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KeystrokeInEditor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PasteIntoEditor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    return runBenchmarks<QApplication>(argc, argv);
}
