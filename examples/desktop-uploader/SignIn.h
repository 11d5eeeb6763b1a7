#pragma once

class QWidget;

// Signs the user in: from PYLO_USER_ID and PYLO_TOKEN when both are set, else
// through a dialog. False when the user gave up. Nothing uploads without it:
// every request would be refused as not signed in.
bool SignIn(QWidget* parent);
