// The ID TECH layer's constant tables, one row per line: the NAK status
// texts (with the five statuses whose text depends on the reader), the
// display texts a reader shows while it prompts the cardholder, the names of
// the EMV result codes and of the card data encryption types.
#include <cstddef>

#include "idtech_tables.h"

namespace {

// clang-format off
const idtech_status_row status_rows[] = {
    // status, text (the Spectrum Pro's where they differ), the Augusta's text where it differs
    {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", nullptr},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", nullptr},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", nullptr},
    {0x0500, "[General] Key same / duplicate key detected", nullptr},
    {0x0501, "[General] Key is all zeros", nullptr},
    {0x0502, "[General] TR-31 format error", nullptr},
    {0x0700, "[General] Missing BDK for pairing MSR key", nullptr},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", nullptr},
    {0x0702, "[General] PAN is error", nullptr},
    {0x0703, "[General] Pairing failed", nullptr},
    {0x0704, "[General] MSR pairing key other error", nullptr},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", nullptr},
    {0x0F00, "[General] Encryption or decryption failed", nullptr},
    {0x1800, "[Data Err] Cancelled (programmatic)", nullptr},
    {0x1900, "[Data Err] Cancelled (button press)", nullptr},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", nullptr},
    {0x2C06, "[ICC Err] No card seated", nullptr},
    {0x3005, "[Data Err] Pinpad removal detection not active", nullptr},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", nullptr},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", nullptr},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", nullptr},
    {0x5032, "[Bootloader] Data error, resend current package data", nullptr},
    {0x5034, "[Bootloader] Application version error", nullptr},
    {0x5035, "[Bootloader] Erase or write flash failed", nullptr},
    {0x5036, "[Bootloader] Firmware checksum mismatch", nullptr},
    {0x5037, "[Bootloader] Device name error", nullptr},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", nullptr},
    {0x5039, "[Bootloader] Firmware address error", nullptr},
    {0x5500, "[General] No RKI-KEK", nullptr},
    {0x5501, "[General] RKI-KEK STOP", nullptr},
    {0x5504, "[General] Validate authentication code error", nullptr},
    {0x5505, "[General] Encrypt or decrypt data failed", nullptr},
    {0x5506, "[General] New key type is not supported", nullptr},
    {0x5507, "[General] New key index is invalid", nullptr},
    {0x5508, "[General] Step error", nullptr},
    {0x5509, "[General] Remote key injection timeout (latest command)", nullptr},
    {0x550A, "[General] MAC error", nullptr},
    {0x550B, "[General] Key usage error", nullptr},
    {0x550C, "[General] Mode of use error", nullptr},
    {0x550F, "[General] Other error", nullptr},
    {0x6000, "[General] Save or config failed / or read config error, flash error", nullptr},
    {0x6200, "[General] No serial number", nullptr},
    {0x6201, "[General] No white list", nullptr},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", nullptr},
    {0x6A00, "[General] Command unsupported by this device", nullptr},
    {0x6A01, "[General] Command unsupported when device is in its current state", nullptr},
    {0x6B00, "[General] Unknown/invalid parameter in command", nullptr},
    {0x6B10, "[General] ASN.1 data error", nullptr},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", nullptr},
    {0x6D01, "[General] LED control error", nullptr},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", nullptr},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr},
    {0x7400, "[General] Device is busy", nullptr},
    {0x7500, "[General] Device is in diagnose mode", nullptr},
    {0x7600, "[General] Device is in transparent transmission mode", nullptr},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", nullptr},
    {0x8100, "[Data Err] Timeout", nullptr},
    {0x8200, "[Data Err] Wrong operate step", nullptr},
    {0x8300, "[Data Err] Decode MSR error", nullptr},
    {0x8500, "[Data Err] No swipe MSR card", nullptr},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", nullptr},
    {0x9031, "[General] Unknown command", nullptr},
    {0x9032, "[General] Wrong parameter", nullptr},
    {0x903A, "[General] Number of retries over limit", nullptr},
    {0x9040, "[State Err] Invalid manufacturing system data", nullptr},
    {0x9041, "[State Err] Not authenticated", nullptr},
    {0x9042, "[State Err] Invalid master DUKPT key",
     "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", nullptr},
    {0x9044, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9045, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9046, "[State Err] Invalid data DUKPT key", nullptr},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key",
     "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", nullptr},
    {0x9049, "[State Err] No nonce generated", nullptr},
    {0x904A, "[State Err] Not ready", nullptr},
    {0x904B, "[State Err] MSR data failed (no card data)", nullptr},
    {0x9050, "[Data Err] Invalid certificate", nullptr},
    {0x9051, "[Data Err] Duplicate detected", nullptr},
    {0x9052, "[Data Err] AT checks failed",
     "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", nullptr},
    {0x9054, "[Data Err] TR31 checks failed", nullptr},
    {0x9055, "[Data Err] MAC checks failed", nullptr},
    {0x9056, "[Data Err] Firmware download failed", nullptr},
    {0x9057, "[Data Err] LCL-KEK exists", nullptr},
    {0x9060, "[Data Err] Log is full", nullptr},
    {0x9061, "[Data Err] Removal sensor unengaged", nullptr},
    {0x9062, "[Data Err] General hardware problem", nullptr},
    {0x9070, "[ICC Err] ICC communication timeout", nullptr},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0x9072, "[ICC Err] Smart card not powered up", nullptr},
    {0xE313, "[ICC Err] IO line low - card error after session start", nullptr},
    {0xF002, "[ICC Err] ICC communication timeout", nullptr},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", nullptr},
    {0xF200, "[EMV-L2 Err] No AID or no application data", nullptr},
    {0xF201, "[EMV-L2 Err] No terminal data", nullptr},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", nullptr},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", nullptr},
    {0xF204, "[EMV-L2 Err] No CA keys", nullptr},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", nullptr},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", nullptr},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", nullptr},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", nullptr},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", nullptr},
    {0xF20A, "[EMV-L2 Err] Unexpected command", nullptr},
    {0xF20B, "[EMV-L2 Err] No CRL", nullptr},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", nullptr},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", nullptr},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", nullptr},
    {0xF20F, "[EMV-L2 Err] No financial card", nullptr},
    {0xF210, "[EMV-L2 Err] Invalid CRL length",
     "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr},
    {0xF212, "[EMV-L2 Err] Transaction type error",
     "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", nullptr},
};

// Columns: English, French, Spanish.
const idtech_display_row display_rows[] = {
    {"<NULL>", "<NULL>", "<NULL>"}, // row 0, device code -
    {"AMOUNT", "MONTANT", "CANTIDAD"}, // row 1, device code 1
    {"AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"}, // row 2, device code 2
    {"APPROVED", "APPROUVE", "APROVADO"}, // row 3, device code 3
    {"CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"}, // row 4, device code 4
    {"CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"}, // row 5, device code 5
    {"CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"}, // row 6, device code 6
    {"DECLINED", "REFUSE", "DECLINADO"}, // row 7, device code 7
    {"ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"}, // row 8, device code 8
    {"ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"}, // row 9, device code 9
    {"INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"}, // row 10, device code 10
    {"SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"}, // row 11, device code 11
    {"CARD", "CARTE", "TARJETA"}, // row 12, device code 12
    {"INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"}, // row 13, device code 13
    {"USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"}, // row 14, device code 14
    {"NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"}, // row 15, device code 15
    {"PIN OK?", "PIN OK", "PIN CORRECTO?"}, // row 16, device code 16
    {"PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"}, // row 17, device code 17
    {"PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"}, // row 18, device code 18
    {"USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"}, // row 19, device code 19
    {"TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"}, // row 20, device code 20
    {"GO ONLINE", "GO LIGNE", "GO LINEA"}, // row 21, device code 21
    {"TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"}, // row 22, device code 22
    {"TERMINATE", "RESILIER", "TERMINAR"}, // row 23, device code 23
    {"ADVICE", "CONSEILS", "CONSEJOS"}, // row 24, device code 24
    {"TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"}, // row 25, device code 25
    {"PROCESSING...", "PROCESSUS...", "PROCESANDO..."}, // row 26, device code 26
    {"PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"}, // row 27, device code 27
    {"ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"}, // row 28, device code 28
    {"CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"}, // row 29, device code 29
    {"GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"}, // row 30, device code 30
    {"GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"}, // row 31, device code 31
    {"NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"}, // row 32, device code 32
    {"CANCELLED", "ANNULE", "CANCELADO"}, // row 33, device code 33
    {"LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"}, // row 34, device code 34
    {"WELCOME", "BIENVENUE", "BIENVENIDOS"}, // row 35, device code 35
    {"AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"}, // row 36, device code 36
    {"ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"}, // row 37, device code 37
    {"CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"}, // row 38, device code 38
    {"REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"}, // row 39, device code 39
    {"TRY SWIPE AGAIN", "<NULL>", "<NULL>"}, // row 40, device code 64
    {"LAST SWIPE TRY", "<NULL>", "<NULL>"}, // row 41, device code 65
    {"<CUSTOM>", "<CUSTOM>", "<CUSTOM>"}, // row 42, device code -
};

// Codes and names of EMV results, in ascending order but with gaps: 0x0008 is followed by 0x0010,
// and 0x5009 by 0x5010, not 0x500A. A code is therefore no index into the table and has to be
// searched for. The numbers are also separate from the NAK statuses above, though some values
// occur in both: 0x3005 is SMARTCARD ABSENT here and an inactive pinpad removal detection there,
// and 0x5030 is EMV NO ONLINE COMM here and a bootloader timeout there. Looking a value up in the
// wrong table gives a plausible but false text.
const idtech_emv_name_row emv_name_rows[] = {
    {0x0000, "APPROVED (offline)"},
    {0x0001, "DECLINED (offline)"},
    {0x0002, "APPROVED"},
    {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"},
    {0x0005, "CALL YOUR BANK"},
    {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"},
    {0x0008, "TIMEOUT"},
    {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"},
    {0x0012, "CARD IN"},
    {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"},
    {0x1003, "FILE OPERATION FAILED"},
    {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"},
    {0x3002, "SMARTCARD FAIL"},
    {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"},
    {0x3005, "SMARTCARD ABSENT"},
    {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"},
    {0x5001, "EMV PARSING TAGS FAILED"},
    {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"},
    {0x5004, "EMV NO TERM APP"},
    {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"},
    {0x5007, "EMV APP SELECTION RETRY"},
    {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"},
    {0x5010, "EMV AIP NOT RECEIVED"},
    {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"},
    {0x5013, "EMV SFI OUT OF RANGE"},
    {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"},
    {0x5016, "EMV EFF DATE INCORRECT"},
    {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"},
    {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"},
    {0x5021, "EMV SERVICE NOT ALLOWED"},
    {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"},
    {0x5024, "EMV LEN INCORRECT"},
    {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"},
    {0x5027, "EMV HASH INCORRECT"},
    {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"},
    {0x5030, "EMV NO ONLINE COMM"},
    {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"},
    {0x5033, "EMV APP NOT SELECT"},
    {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"},
    {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"},
    {0x6003, "CVM TAG 8E MISSING"},
    {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"},
    {0x6006, "CVM COND CODE IS NOT SUPPORTED"},
    {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"},
    {0x7001, "PK BUFFER SIZE TOO BIG"},
    {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"},
    {0x8001, "NO CARDHOLDER CONFIRMATION"},
    {0x8002, "GET ONLINE PIN"},
};

// The position is the type number, so the order is part of the meaning: AES is type 2 because it
// stands third. A new type goes at the end, as inserting one would renumber those after it. Slot 0
// is no type but the text for a number out of range, which leaves 1 to 6 as real types. Both
// functions below take their bounds from the size of the array, so they follow when a name is
// added.
const char *const encryption_names[] = {
    "ERROR", "CardShield", "AES", "TransArmor", "Voltage", "VISA FPE", "Verifone FPE",
};
// clang-format on

} // namespace

// Gives err_code_to_string the table to search. That search stops at the first row with the
// status, so a second row for the same status would never be shown, while the order of the rows
// does not affect the result. A null augusta_text means that the main text holds for both readers;
// it does not mark a missing text. The count is written unconditionally, so the pointer must not
// be null.
const idtech_status_row *idtech_status_rows(size_t *count)
{
    *count = sizeof status_rows / sizeof status_rows[0];
    // The table has static storage: the pointer stays valid for the whole run, belongs to no
    // caller and must not be freed. It carries no length and the table has no end marker, so a
    // loop has to stop at the count.
    return status_rows;
}

// Rows are found by position, since a row holds only its three texts and no device code. Row and
// code agree from 1 to 39 but not after that: code 64 is row 40 and code 65 is row 41, so a caller
// starting from a device code has to subtract 24 for those two. Rows 0 and 42 have no device code
// at all. The count is 43, which makes 42 the last valid index.
const idtech_display_row *idtech_display_rows(size_t *count)
{
    *count = sizeof display_rows / sizeof display_rows[0];
    // Inserting or removing a row shifts the rows after it and so changes what an index held by a
    // caller means. Texts shown as <NULL> are ordinary strings, not null pointers: in row 40 only
    // the English column has a real text, and a test for a null pointer would not notice that the
    // French and Spanish ones are lacking.
    return display_rows;
}

// Hands out the table for a search by code, up to the count of 71 rows. Code 0x0000 is a real
// result, APPROVED (offline), so a caller cannot use 0 to mean that there is no result or that the
// search found nothing. As in the other two accessors, count must point to a valid size_t.
const idtech_emv_name_row *idtech_emv_name_rows(size_t *count)
{
    *count = sizeof emv_name_rows / sizeof emv_name_rows[0];
    // The rows are constant and shared by all callers, so they can be read at any time without
    // copying, and a name taken from a row remains valid after the search.
    return emv_name_rows;
}

// Turns a type number into its name and accepts any int, so a caller need not check the range
// first. The result is never null. A caller that has to tell a bad number from a good one can
// compare with the name in slot 0, as no real type has that name.
const char *idtech_encryption_name(int type)
{
    // The lower bound is tested first, so zero and negative numbers have already left when the
    // cast to size_t is made; the cast lets the value be compared with the unsigned element count
    // without mixing signs. With seven entries, 6 passes and gives the last name, while 7, -1 and
    // 0 all give ERROR.
    if (type < 1 || static_cast<size_t>(type) >= sizeof encryption_names / sizeof encryption_names[0])
        return encryption_names[0];
    // Here type lies between 1 and the last index, so the access stays inside the array. The
    // string is a constant that the caller must not free.
    return encryption_names[type];
}

// The reverse of idtech_encryption_name: the name of a real type leads back to its number, so AES
// gives 2 and 2 gives AES. The result 0 means that no type was found, and handing that 0 to
// idtech_encryption_name gives ERROR, so a failed lookup stays recognisable through both
// functions.
int idtech_encryption_from_name(const char *name)
{
    // A missing name is treated like an unknown one, and the comparison below never receives a
    // null pointer from the caller.
    if (!name)
        return 0;
    // Starts at 1 because slot 0 is the error text and not a type; ERROR as input therefore
    // matches nothing and ends in the same 0 as an unknown name. The index that matches is the
    // type number itself, which is why no separate number is stored with the names.
    for (size_t i = 1; i < sizeof encryption_names / sizeof encryption_names[0]; ++i)
        if (K_str_icmp(name, encryption_names[i]) == 0)
            return static_cast<int>(i);
    // No real type has the number 0, so this cannot be mistaken for a match. Callers have to test
    // for it before using the result as a type.
    return 0;
}
