// The closing props of a dialog that cannot be closed while `locked` (a
// running job, or a notice that must be acknowledged by its button).
export const closingProps = (locked: boolean, onClose: () => void) => ({
  closable: !locked,
  maskClosable: !locked,
  keyboard: !locked,
  onCancel: () => {
    if (!locked) onClose();
  },
});
