// The files the driver puts on a terminal: the forms of each model class
// (card class and amount selection, card entry, idle screen and its image),
// the hardware parameter file and the default contactless (MSD)
// configuration. They are this project's own files (files/ beside this
// source, written by files/make_files.py).
//
// Where they are: installed with the library under
// <prefix>/share/kdevices/ingenico_rba (found relative to the loaded
// library, so a relocated prefix works); a library running from its build
// tree, and the tests, read them from the source tree's files/ instead.
#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "kstd/fs.h"
#include "kstd/str.h"
#include "rba.h"

namespace {

// The forms table: device path and file name of each form id.
const rba_form_row form_rows[] = {
    {1, "/HOST/PVCSEL.K3Z", "PVCSEL.K3Z"}, // card class selection
    {2, "/HOST/PVASEL.K3Z", "PVASEL.K3Z"}, // amount selection
    {3, "/HOST/PVCCOD.K3Z", "PVCCOD.K3Z"}, // card entry
    {4, "/HOST/PVAD.K3Z", "PVAD.K3Z"},     // idle form (setting 10.11 names it)
    {5, "/HOST/PVAD.PNG", "PVAD.PNG"},     // its image
    {6, "/HOST/HWCNF.PAR", "HWCNF.PAR"},   // hardware parameters
};

// Model classes: the models of a class share their forms; the file of each
// form id below the files directory (NULL: the class has none).
struct model_class {
    int32_t models;
    const char *files[6];
};

constexpr const char *hwcnf = "common/HWCNF.PAR";

const model_class classes[] = {
    {RBA_MODEL_IPP320, {"ipp320/PVCSEL.K3Z", "ipp320/PVASEL.K3Z", "ipp320/PVCCOD.K3Z", "ipp320/PVAD.K3Z",
                        "ipp320/PVAD.PNG", nullptr}},
    {RBA_MODEL_IPP350, {"ipp350/PVCSEL.K3Z", "ipp350/PVASEL.K3Z", "ipp350/PVCCOD.K3Z", "ipp350/PVAD.K3Z",
                        "ipp350/PVAD.PNG", nullptr}},
    {RBA_MODEL_IWL250, {"ipp350/PVCSEL.K3Z", "ipp350/PVASEL.K3Z", "ipp350/PVCCOD.K3Z", "ipp350/PVAD.K3Z",
                        "ipp350/PVAD.PNG", hwcnf}},
    {RBA_MODEL_ISC250, {"isc250/PVCSEL.K3Z", "isc250/PVASEL.K3Z", "isc250/PVCCOD.K3Z", "isc250/PVAD.K3Z",
                        "isc250/PVAD.PNG", nullptr}},
    {RBA_MODEL_ISC350, {"isc350/PVCSEL.K3Z", "isc350/PVASEL.K3Z", "isc350/PVCCOD.K3Z", "isc350/PVAD.K3Z",
                        "isc350/PVAD.PNG", nullptr}},
    {RBA_MODEL_ISC480A | RBA_MODEL_ISC480, {"isc480/PVCSEL.K3Z", "isc480/PVASEL.K3Z", "isc480/PVCCOD.K3Z",
                                            "isc480/PVAD.K3Z", "isc480/PVAD.PNG", nullptr}},
    {RBA_MODEL_IMP350 | RBA_MODEL_IMP352 | RBA_MODEL_ICM122,
     {"imp350/PVCSEL.K3Z", "imp350/PVASEL.K3Z", "imp350/PVCCOD.K3Z", "imp350/PVAD.K3Z", "imp350/PVAD.PNG", hwcnf}},
    {RBA_MODEL_IMP657, {"imp657/PVCSEL.K3Z", "imp657/PVASEL.K3Z", "imp657/PVCCOD.K3Z", "imp657/PVAD.K3Z",
                        "imp657/PVAD.PNG", hwcnf}},
    // The smallest displays take a 1-bit BMP, under the image's name.
    {RBA_MODEL_IUP250, {"iup250/PVCSEL.K3Z", nullptr, "iup250/PVCCOD.K3Z", "iup250/PVAD.K3Z", "iup250/PVAD.BMP",
                        nullptr}},
    {RBA_MODEL_IUC285, {nullptr, nullptr, "iuc285/PVCCOD.K3Z", "iuc285/PVAD.K3Z", "iuc285/PVAD.BMP", nullptr}},
};

const model_class *class_of(int32_t model)
{
    for (const model_class &c : classes)
        if (model && (c.models & model))
            return &c;
    return nullptr;
}

constexpr const char *msd_file = "EMVCLESS.XML";

// The largest file the driver reads from its directory.
constexpr size_t file_limit = 4 * 1024 * 1024;

// The directory of the library this code runs in, with the relative path
// to the installed files after it; "" when it cannot be told.
std::string installed_dir()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void *>(&installed_dir), &info) || !info.dli_fname)
        return {};
    char *dir = K_fs_path_dirname(info.dli_fname);
    if (!dir)
        return {};
    char *joined = K_fs_path_join(dir, KD_RBA_FILES_RELDIR);
    K_free(dir);
    std::string out = joined ? joined : "";
    K_free(joined);
    return out;
}

bool holds_files(const std::string &dir)
{
    if (dir.empty())
        return false;
    const std::string probe = dir + "/" + msd_file;
    return K_fs_is_file(probe.c_str()) == 1;
}

bool read_file(const char *relative, std::string &data)
{
    const std::string dir = rba_files_dir();
    if (dir.empty() || !relative)
        return false;
    const std::string path = dir + "/" + relative;
    char *bytes = nullptr;
    size_t len = 0;
    if (K_fs_file_read_bytes(path.c_str(), file_limit, &bytes, &len) != K_OK)
        return false;
    data.assign(bytes, len);
    K_free(bytes);
    return true;
}

} // namespace

const rba_form_row *rba_form_lookup(unsigned id)
{
    for (const rba_form_row &row : form_rows)
        if (row.id == id)
            return &row;
    return nullptr;
}

std::string rba_files_dir()
{
    static std::once_flag once;
    static std::string dir;
    std::call_once(once, [] {
        const std::string installed = installed_dir();
        if (holds_files(installed))
            dir = installed;
        else if (holds_files(KD_RBA_FILES_SRCDIR))
            dir = KD_RBA_FILES_SRCDIR;
    });
    return dir;
}

bool rba_form_available(int32_t model, unsigned id)
{
    const model_class *c = class_of(model);
    return c && id >= 1 && id <= 6 && c->files[id - 1];
}

bool rba_form_data(int32_t model, unsigned id, std::string &data)
{
    return rba_form_available(model, id) && read_file(class_of(model)->files[id - 1], data);
}

bool rba_msd_config_data(std::string &data)
{
    return read_file(msd_file, data);
}
