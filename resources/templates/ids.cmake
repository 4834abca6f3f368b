# id;file pairs of the embedded "BIN" resources
set(VELMORA_BIN_RESOURCES
  132 dossier.xml
  138 substance.xml
  161 solvent.xml
)
