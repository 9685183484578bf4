{$else}
