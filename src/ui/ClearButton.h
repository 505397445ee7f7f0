#pragma once

class QLineEdit;

// The field's clear ("×") button, with a name and a tooltip: the one Qt gives a field has neither, and an
// assistive tool reads it as a bare "push button".
void addClearButton(QLineEdit* field);
