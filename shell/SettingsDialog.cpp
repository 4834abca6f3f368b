// The settings dialog.
#include "shell/SettingsDialog.h"

#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dossier/ProjectState.h"
#include "dossierui/DialogHelpers.h"
#include "windowservices/QtText.h"
#include "windowservices/WindowServices.h"

namespace {

// Each control gets its object name from ControlName of the matching id in SettingsDialog.h, so
// every widget of the dialog can be told apart by its id.
class SettingsDialog : public QDialog {
public:
    explicit SettingsDialog(QWidget* owner) : QDialog(owner)
    {
        setObjectName(ControlName(IDD_SETTINGS));
        setWindowTitle(Q(L"Настройки"));

        // Both radio buttons have the group box as parent, so Qt's auto-exclusivity keeps exactly
        // one checked. The one that starts checked follows _ExportMode: 1 checks zip, and any
        // other value checks embed.
        auto* group = new QGroupBox(Q(L"Способ экпорта в XML "), this);
        embed_ = new QRadioButton(Q(L"Внедрять все документы внутрь одного XML файла"), group);
        embed_->setObjectName(ControlName(IDC_EXPORT_EMBED));
        zip_ = new QRadioButton(Q(L"Упаковывать все документы и XML файл внутрь ZIP архива"), group);
        zip_->setObjectName(ControlName(IDC_EXPORT_ZIP));
        auto* groupLayout = new QVBoxLayout(group);
        groupLayout->addWidget(embed_);
        groupLayout->addWidget(zip_);

        auto* ok = new QPushButton(Q(L"ОК"), this);
        ok->setObjectName(ControlName(IDOK));
        ok->setDefault(true);
        auto* cancel = new QPushButton(Q(L"Отмена"), this);
        cancel->setObjectName(ControlName(IDCANCEL));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        buttons->addWidget(ok);
        buttons->addWidget(cancel);

        auto* layout = new QVBoxLayout(this);
        layout->addWidget(group);
        layout->addLayout(buttons);
        // With SetFixedSize the dialog takes its layout's size hint and cannot be resized.
        layout->setSizeConstraint(QLayout::SetFixedSize);

        (_ExportMode == 1 ? zip_ : embed_)->setChecked(true);
        CreateToolTip(embed_, L"Экспортировать регистрационное досье как один XML файл.\n"
                              L"Все экспортируемые файлы досье внедрять внутрь XML файла.");
        CreateToolTip(zip_, L"Все экспортируемые файлы досье и результирующий XML файл упаковыавть в ZIP архив.");
        CreateToolTip(ok, L"Применить изменения параметров");
        CreateToolTip(cancel, L"Отменить изменения параметров");

        // _ExportMode is written only here, before done, so Cancel, Escape and the close button
        // leave it untouched.
        connect(ok, &QPushButton::clicked, this, [this] {
            _ExportMode = embed_->isChecked() ? 0 : 1;
            done(IDOK);
        });
        connect(cancel, &QPushButton::clicked, this, [this] { done(IDCANCEL); });
    }

    // Escape and the close button answer Cancel.
    void reject() override { done(IDCANCEL); }

private:
    QRadioButton* embed_ = nullptr;
    QRadioButton* zip_ = nullptr;
};

}   // namespace

// If CanCreateDialog refuses, the result is Cancel. Any result of RunDialog other than IDOK is
// mapped to IDCANCEL, so callers see only these two values.
int SettingsDlgProc(QWidget* owner)
{
    if (!CanCreateDialog())
        return IDCANCEL;
    // The dialog lives on the stack; its child widgets go with it when the function returns.
    SettingsDialog dialog(owner);
    return RunDialog(dialog) == IDOK ? IDOK : IDCANCEL;
}

void SettingsCommand(QWidget* owner)
{
    // The previous mode is put back on any result but OK, so after a cancel _ExportMode equals its
    // value from before the command.
    const int previous = _ExportMode;
    if (SettingsDlgProc(owner) != IDOK) {
        _ExportMode = previous;
        return;
    }
    // Without a created project nothing is marked. With one, OK always marks it, even when the
    // choice is unchanged.
    if (_ProjectCreated)
        MarkProjectModified();
}
