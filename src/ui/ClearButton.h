#pragma once

class QLineEdit;

// A search field as desktop search fields behave: Escape in it clears what was typed, and only in an empty
// field does Escape do what it does elsewhere (close the sheet). The field keeps the keyboard.
void clearOnEscape(QLineEdit* field);

// The field's clear ("×") button, with a name and a tooltip: the one Qt gives a field has neither, and an
// assistive tool reads it as a bare "push button". While the field holds text, the button is a stop on the Tab
// chain after the field, shows the focus ring and answers Space and Return; once it has cleared the field the
// keyboard goes back to the field. Escape clears the field as clearOnEscape does.
void addClearButton(QLineEdit* field);
