// Resource identifiers of the Lumbrook program.
#define IDS_HELLO 1
