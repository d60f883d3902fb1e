function write_sparse_file(file, X, labels)
  % Writes the points of X (one column per point) with their labels in the
  % sparse text format, one line "label index:value ..." per point with the
  % indices from 1, every value in 17 significant digits so that it reads
  % back as the same double.
  fid = fopen(file, 'w');
  if fid < 0
    error('test:write', 'cannot create %s', file);
  end
  for i = 1:columns(X)
    [r, ~, v] = find(X(:, i));
    fprintf(fid, '%d', labels(i));
    if ~isempty(r)
      fprintf(fid, ' %d:%.17g', [r(:)'; double(v(:))']);
    end
    fprintf(fid, '\n');
  end
  fclose(fid);
end
