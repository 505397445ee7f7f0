#pragma once

#include <QListView>
#include <QUuid>

class MetricsRowsModel;

// The organizations' metrics rows. Each row's painted "Reset" works without the mouse too: Space presses the
// current row's button (Return does not: it resets at once, with no confirmation), and an assistive tool finds
// it as the row's press action.
class MetricsListView : public QListView {
    Q_OBJECT
public:
    explicit MetricsListView(QWidget* parent = nullptr);

    MetricsRowsModel* rowsModel() const;
    // Resets the counters of the row's organization, as its "Reset" button does.
    void pressReset(int row);

signals:
    void resetRequested(const QUuid& organizationID);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
