/*
 * Compares an image's symbol table with a fixed list of names and kinds, in both directions. The
 * symbols are first indexed by name, with one best candidate each; the list is then looked up in
 * that index, and finally the symbols are walked again for names the list lacks. The index holds
 * pointers and string views into the symbol vector, which therefore has to stay unchanged until
 * the check is done.
 */
#include "bench/lib/system_names.h"

#include <gelf.h>

#include <map>
#include <stdexcept>

#include "bench/lib/elf_file.h"

namespace bench {

namespace {

// Short spellings that keep the table below compact.
constexpr SymbolKind F = SymbolKind::Function;
constexpr SymbolKind O = SymbolKind::Object;
constexpr SymbolKind A = SymbolKind::Address;

// A global that is added, renamed or removed in the firmware needs the same change here, or the
// check reports it as unlisted or missing. The kind matters as well: turning a function into an
// object of the same name fails the entry. Missing names are reported in the order of this table.
constexpr SystemName kNames[] = {
    // The start-up: the vector table, the handlers and the stack.
    {"__Vectors", O}, {"Stack_Mem", O}, {"Reset_Handler", F}, {"Default_Handler", F},
    {"NMI_Handler", F}, {"HardFault_Handler", F}, {"MemManage_Handler", F}, {"BusFault_Handler", F},
    {"UsageFault_Handler", F}, {"SVC_Handler", F}, {"DebugMon_Handler", F}, {"PendSV_Handler", F},
    {"SysTick_Handler", F}, {"WDT_IRQHandler", F}, {"TIMER1_IRQHandler", F}, {"TIMER2_IRQHandler", F},
    {"TIMER3_IRQHandler", F}, {"UART2_IRQHandler", F}, {"UART3_IRQHandler", F}, {"PWM1_IRQHandler", F},
    {"I2C0_IRQHandler", F}, {"I2C1_IRQHandler", F}, {"I2C2_IRQHandler", F}, {"SPI_IRQHandler", F},
    {"SSP0_IRQHandler", F}, {"SSP1_IRQHandler", F}, {"PLL0_IRQHandler", F}, {"RTC_IRQHandler", F},
    {"EINT0_IRQHandler", F}, {"EINT1_IRQHandler", F}, {"EINT2_IRQHandler", F}, {"EINT3_IRQHandler", F},
    {"BOD_IRQHandler", F}, {"USB_IRQHandler", F}, {"CAN_IRQHandler", F}, {"DMA_IRQHandler", F},
    {"I2S_IRQHandler", F}, {"ENET_IRQHandler", F}, {"RIT_IRQHandler", F}, {"MCPWM_IRQHandler", F},
    {"QEI_IRQHandler", F}, {"PLL1_IRQHandler", F}, {"USBActivity_IRQHandler", F},
    {"CANActivity_IRQHandler", F},
    // The clock set-up.
    {"SystemInit", F}, {"SystemFrequencyUpdate", F}, {"NVIC_EnableIRQ", F}, {"SystemFrequency", O},
    // The linker script's addresses.
    {"__data_load", A}, {"__data_start", A}, {"__data_end", A}, {"__bss_start", A}, {"__bss_end", A},
    {"Heap_Mem", A}, {"__heap_base", A}, {"__heap_limit", A}, {"__initial_sp", A},
    // The board: outputs, keys, delay.
    {"SYS_Init", F}, {"Out_on", F}, {"Out_off", F}, {"Out_all_off", F}, {"Key", F}, {"delay", F},
    {"KEY1", O}, {"KEY2", O}, {"KEY3", O},
    // The application: main loop, pages, dispatch of reports.
    {"main", F}, {"TICK_work", F}, {"QTR_work", F}, {"Dispatch", F}, {"RTC_report", F}, {"RTC_set", F},
    {"TXT_report", F}, {"TXT_count", F}, {"WRXRAM", F}, {"printf", F},
    {"PNUM", O}, {"TNUM", O}, {"WINFLG", O}, {"RTC250", O}, {"RTCOK", O}, {"RTCOLD", O},
    {"HRNUM", O}, {"MINNUM", O}, {"SECNUM", O}, {"QQ", O}, {"ZZ", O}, {"JDQ1", O}, {"JDQ2", O},
    {"JDQ3", O}, {"JDQ4", O}, {"LED1", O}, {"LED2", O}, {"LED3", O}, {"LED4", O}, {"DNUM", O},
    {"DSPNUM", O}, {"ZB", O}, {"dat", O}, {"i", O}, {"j", O}, {"k", O},
    // The display link: UARTs, receiver, senders and stored frames.
    {"Init_UART", F}, {"UART0_IRQHandler", F}, {"UART1_IRQHandler", F}, {"Uart_transmit", F},
    {"send_str", F}, {"send16", F}, {"DSP", F}, {"HEXDSP", F}, {"HWTST_71", F}, {"en", F},
    {"pic_str", F}, {"LEN", O}, {"RXAAOK", O}, {"RXFRMOK", O}, {"dattmp", O}, {"rec", O},
    {"CMD40", O}, {"CMD55", O}, {"CMD551", O}, {"CMD70", O}, {"CMD71", O}, {"CMD71TP", O},
    {"CMD7C1", O}, {"CMD7C2", O}, {"CMD7CT", O}, {"CMD7CTB", O}, {"CMD983", O}, {"CMD9B", O},
    {"CMDD0", O}, {"CMDE0", O}, {"CMDE7", O}, {"CMDTTL", O}, {"HRPOS", O}, {"MINPOS", O},
    {"SECPOS", O}, {"RTCCEN", O}, {"RTCON", O},
    // The measurement: ADC, scan, averaging, temperature, tick timer.
    {"Init_ADC", F}, {"ADC_IRQHandler", F}, {"ADC_step", F}, {"AD_process", F}, {"CHECK", F},
    {"TMP_text", F}, {"Init_Timer0", F}, {"Enable_Timer0", F}, {"Disable_Timer0", F},
    {"TIMER0_IRQHandler", F}, {"ADC_status", O}, {"voltage", O}, {"AD0", O}, {"AD1", O},
    {"AD2", O}, {"AD3", O}, {"AD0OK", O}, {"AD1OK", O}, {"AD2OK", O}, {"AD3OK", O},
    {"ADNUM0", O}, {"ADNUM1", O}, {"ADNUM3", O}, {"ADTIME0", O}, {"ADTIME1", O}, {"ADTIME2", O},
    {"ADTIME3", O}, {"RTC128", O}, {"AD_R", O}, {"PT1000", O}, {"TMPNOW", O}, {"T_F", O},
    {"timer0_status", O},
};

// Address maps to STT_NOTYPE because symbols assigned in a linker script normally carry no type.
// The return after the switch covers a value outside the enumeration.
int elf_type(SymbolKind kind) {
    switch (kind) {
    case SymbolKind::Function: return STT_FUNC;
    case SymbolKind::Object: return STT_OBJECT;
    case SymbolKind::Address: return STT_NOTYPE;
    }
    return STT_NOTYPE;
}

// Takes the ELF type rather than a SymbolKind, because it also has to describe what was found in
// the image, which may be a type the table cannot ask for.
const char* kind_name(int type) {
    switch (type) {
    case STT_FUNC: return "a function";
    case STT_OBJECT: return "an object";
    case STT_NOTYPE: return "an address";
    default: return "of another type";
    }
}

// Not names: the ARM mapping symbols ($a, $t, $d, optionally with a suffix), section and file
// symbols, and the table's unnamed entries.
bool is_name(const ElfSymbol& s) {
    if (s.type == STT_SECTION || s.type == STT_FILE || s.name.empty()) return false;
    // "$t" and "$d.12" count as mapping symbols; "$data" does not, since its third character is no
    // dot, and a lone "$" is too short.
    const bool mapping = s.name.size() >= 2 && s.name[0] == '$' && (s.name.size() == 2 || s.name[2] == '.');
    return !mapping;
}

}  // namespace

// The span refers to a static table, so it stays valid for the whole run.
std::span<const SystemName> system_names() { return kNames; }

NameCheck check_names(const std::string& path) {
    // Opened outside the try block because the constructor's own messages for the file already
    // name the path.
    const ElfFile file(path);
    std::vector<ElfSymbol> table;
    try {
        table = read_symbols(file);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    std::map<std::string_view, const ElfSymbol*> found;  // by name; a defined global wins
    for (const ElfSymbol& s : table) {
        if (!is_name(s)) continue;
        // A reference to the map's slot, which starts as null when the name is first seen.
        const ElfSymbol*& slot = found[s.name];
        // The first symbol of a name takes the slot, and after that only a defined, non-local one
        // replaces it. A local "delay" followed by a global definition ends as the global; in the
        // reverse order the global stays.
        if (slot == nullptr || (s.bind != STB_LOCAL && s.section != SHN_UNDEF)) slot = &s;
    }

    NameCheck check;
    // Serves as a set: only the presence of a key is asked for later.
    std::map<std::string_view, bool> listed;
    for (const SystemName& n : kNames) {
        listed[n.name] = true;
        const auto it = found.find(n.name);
        const ElfSymbol* s = it != found.end() ? it->second : nullptr;
        std::string why;
        // The first reason that applies is the one reported. Absence has to be tested first
        // because the other tests dereference the pointer, and undefined comes before the type
        // because an undefined symbol often has no type and would be described misleadingly as an
        // address.
        if (s == nullptr) {
            why = "absent";
        } else if (s->section == SHN_UNDEF) {
            why = "undefined";
        } else if (s->bind == STB_LOCAL) {
            why = "local";
        } else if (s->type != elf_type(n.kind)) {
            // If ZB were a function in the image, its entry would read "ZB (a function, not an
            // object)".
            why = std::string(kind_name(s->type)) + ", not " + kind_name(elf_type(n.kind));
        }
        if (why.empty()) {
            ++check.present;
        } else {
            check.missing.push_back(std::string(n.name) + " (" + why + ")");
        }
    }
    // Walks the whole table instead of the index, so local symbols are reported too, in table
    // order, and a name that occurs twice appears twice.
    for (const ElfSymbol& s : table) {
        if (is_name(s) && !listed.contains(s.name)) check.unlisted.push_back(s.name);
    }
    return check;
}

}  // namespace bench
