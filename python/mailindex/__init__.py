"""A mail index: header tokens of mailboxes in packed pravik images."""
